// The services a host may open on a stream, by name.
#pragma once

#include <memory>

#include "stream.h"

struct ServiceOptions {
    const char* shell = nullptr;  // the shell that runs shell: and exec: commands
};

// The stream of the service `name` ("shell:ls", "sync:", ...); null for a
// service this daemon does not have, or one that could not start.
std::unique_ptr<Stream> open_service(const char* name, const ServiceOptions& options);
