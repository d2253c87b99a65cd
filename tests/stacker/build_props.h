// A base build.prop and the overlay.prop that declares it.
#pragma once

#include <string>

// Agrees with OVERLAY_PROP value for value, so a test gets a mismatch by editing one side only.
inline const std::string BUILD_PROP = "# written by the build\n"
                                      "ro.build.id=LMY47V\n"
                                      "ro.build.version.sdk=23\n"
                                      "ro.build.version.release=6.0.1\n"
                                      "ro.product.name=falcon\n"
                                      "ro.build.type=user\n"
                                      "ro.product.model=Falcon One\n"
                                      "ro.build.fingerprint=maker/falcon/falcon:6.0.1/LMY47V/1:user/release-keys\n";

// Each key is the base key with "ovl." put in after "ro.": ro.build.id becomes ro.ovl.build.id.
// Change a value here and in BUILD_PROP together, or the matching cases fail.
inline const std::string OVERLAY_PROP =
    "ro.ovl.build.id=LMY47V\n"
    "ro.ovl.build.version.sdk=23\n"
    "ro.ovl.build.version.release=6.0.1\n"
    "ro.ovl.product.name=falcon\n"
    "ro.ovl.build.type=user\n"
    "ro.ovl.product.model=Falcon One\n"
    "ro.ovl.build.fingerprint=maker/falcon/falcon:6.0.1/LMY47V/1:user/release-keys\n";
