/*
 * Checks reading, listing and setting properties against a property area and a service socket that
 * live in a temporary device tree. Each test makes its DeviceRoot first, since the PropertyService
 * is started on that root's path; tests that need a missing, broken or silent service leave it out
 * and arrange the tree themselves. Reads go through get(), which also checks the returned length,
 * and listings are gathered by a callback into a vector.
 */
#include "platform/properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

#include "device_root.h"
#include "property_fixture.h"

namespace {

std::string get(const char* key, const char* fallback)
{
    char value[PROP_VALUE_MAX];
    // Filled with a byte other than NUL, so that a value left unterminated or a wrong length shows
    // up instead of being hidden by zeros already there.
    memset(value, '#', sizeof value);
    int len = property_get(key, value, fallback);
    EXPECT_EQ(static_cast<size_t>(len), strlen(value));
    return value;
}

TEST(PropertyGet, ValuesAndDefaults)
{
    DeviceRoot root;
    PropertyService service(root.path());
    ASSERT_TRUE(service.ok());
    service.set("sys.boot_completed", "1");
    service.set("ro.boot.serialno", "0123456789");
    service.set("ro.empty", "");

    struct Case {
        const char* key;
        const char* fallback;
        std::string expected;
    };
    // Kept in a named string because the case below holds only its c_str(). Of the 200 bytes 91
    // come back: the buffer's 92, less the terminating NUL.
    const std::string long_default(200, 'd');
    const Case cases[] = {
        {"sys.boot_completed", "", "1"},
        {"ro.boot.serialno", "", "0123456789"},
        {"ro.boot.serialno", "unused", "0123456789"},
        {"ro.unset", "", ""},
        {"ro.unset", "fallback", "fallback"},
        {"ro.empty", "fallback", "fallback"},
        {"ro.unset", nullptr, ""},
        {"ro.unset", long_default.c_str(), std::string(91, 'd')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get(c.key, c.fallback), c.expected) << c.key;
}

TEST(PropertyGet, AreaThatCannotBeReadGivesTheDefault)
{
    // No service runs here, so the area file is exactly what each step leaves: absent, then empty,
    // then 4096 bytes of 0xff.
    DeviceRoot root;
    EXPECT_EQ(get("sys.boot_completed", "none"), "none");  // no area file
    root.write(PROPERTY_AREA_PATH, "");
    EXPECT_EQ(get("sys.boot_completed", "none"), "none");  // empty, cannot be mapped
    root.write(PROPERTY_AREA_PATH, std::string(4096, '\xff'));
    EXPECT_EQ(get("sys.boot_completed", "none"), "none");  // garbage
}

TEST(PropertyGet, SeesValuesSetThroughTheService)
{
    DeviceRoot root;
    PropertyService service(root.path());
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(property_set("sys.boot_completed", "1"), 0);
    EXPECT_EQ(get("sys.boot_completed", ""), "1");
}

using PropertyListing = std::vector<std::pair<std::string, std::string>>;

void add_to_listing(const char* name, const char* value, void* context)
{
    // Builds strings of its own from both pointers, so the listing stays valid after the callback
    // returns.
    static_cast<PropertyListing*>(context)->emplace_back(name, value);
}

// Appends to `into` without clearing it; the result is the number of properties, or -1 when there
// is no area.
int list_properties(PropertyListing& into) { return property_list(add_to_listing, &into); }

TEST(PropertyList, EveryPropertyOfTheArea)
{
    DeviceRoot root;
    PropertyListing listed;
    EXPECT_EQ(list_properties(listed), -1);  // no area file
    PropertyService service(root.path());
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(list_properties(listed), 0);
    service.set("sys.boot_completed", "1");
    service.set("ro.empty", "");
    EXPECT_EQ(list_properties(listed), 2);
    // Sorted so that the test doesn't depend on the order in which the area is walked. The empty
    // value is listed too, though property_get answers it with the fallback.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (PropertyListing{{"ro.empty", ""}, {"sys.boot_completed", "1"}}));
}

TEST(PropertySet, SendsOneRequestPerCall)
{
    DeviceRoot root;
    PropertyService service(root.path());
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(property_set("ctl.stop", "thermal-engine"), 0);
    EXPECT_EQ(property_set("ctl.start", "thermal-com"), 0);
    EXPECT_EQ(service.requests(), (std::vector<std::string>{"ctl.stop=thermal-engine", "ctl.start=thermal-com"}));
    // Service controls are init's business: they never become properties.
    EXPECT_EQ(get("ctl.stop", "unset"), "unset");
}

TEST(PropertySet, LengthLimits)
{
    DeviceRoot root;
    PropertyService service(root.path());
    ASSERT_TRUE(service.ok());
    // With their NUL, 31 and 91 bytes just fill 32 and 92. One byte more is refused, not cut, and
    // never reaches the service: only the first request is recorded.
    const std::string key31(31, 'k'), key32(32, 'k'), value91(91, 'v'), value92(92, 'v');
    EXPECT_EQ(property_set(key31.c_str(), value91.c_str()), 0);
    EXPECT_EQ(property_set(key32.c_str(), "v"), -1);
    EXPECT_EQ(property_set("k", value92.c_str()), -1);
    EXPECT_EQ(service.requests(), std::vector<std::string>{key31 + "=" + value91});
}

TEST(PropertySet, NoServiceFailsQuietly)
{
    DeviceRoot root;
    EXPECT_EQ(property_set("ctl.stop", "thermal-engine"), -1);
}

TEST(PropertySet, ServiceThatNeverClosesIsLeftAfterItsWait)
{
    DeviceRoot root;
    // bind() creates the socket's file but not the directories above it.
    make_dirs(root.at("/dev/socket"));
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", root.at(PROPERTY_SERVICE_SOCKET).c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes a connection to a listening socket before anyone accepts it, so the
    // client can connect and send, then waits for a close that doesn't come. The call still
    // returns 0.
    ASSERT_EQ(listen(listener, 1), 0);
    // Connections queue in the backlog and are never accepted or closed.
    EXPECT_EQ(property_set("ctl.stop", "thermal-engine"), 0);
    close(listener);
}

}  // namespace
