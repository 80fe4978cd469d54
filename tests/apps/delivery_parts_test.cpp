// The web hook sender on its own, against a loopback port nobody listens on: what a full
// queue drops and how the end counts every message that did not go out, and a drain
// deadline that ends a wait before a retry at once. And the masking of URLs' passwords in
// what is said.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "output/webhook_sender.h"
#include "util/secrets.h"
#include "support/servers.h"

using namespace weapon_detect;
using Clock = std::chrono::steady_clock;

namespace {

// A URL on a loopback port nobody listens on now.
std::string ClosedUrl() { return "http://127.0.0.1:" + std::to_string(servers::FreePort()) + "/hook"; }

}  // namespace

TEST(WebhookSender, AFullQueueDropsTheOldestAndEveryLossIsCounted) {
    WebhookSender sender({ClosedUrl()});
    const size_t posted = WebhookSender::kMaxQueued + 5;
    for (size_t i = 0; i < posted; ++i) sender.Post("{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(sender.dropped(), 5);
    EXPECT_EQ(sender.queued(), WebhookSender::kMaxQueued);
    sender.Drain(Clock::now());
    sender.Finish();
    EXPECT_EQ(sender.delivered(), 0);
    EXPECT_EQ(sender.undelivered(), static_cast<long long>(WebhookSender::kMaxQueued));
    EXPECT_EQ(sender.lost(), static_cast<long long>(posted));
    // A message posted after the end (a camera left blocked at a stop) is lost too, and counted.
    sender.Post("{}");
    EXPECT_EQ(sender.lost(), static_cast<long long>(posted) + 1);
}

TEST(WebhookSender, ADrainDeadlineEndsTheWaitBeforeARetry) {
    WebhookSender sender({ClosedUrl()});
    sender.Post("{}");
    // Attempts at 0, 0.5, 1.5 and 3.5 s; the next one would be 8 s later.
    const auto start = Clock::now();
    while (sender.failures() < 4 && Clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(sender.failures(), 4);
    const auto drained = Clock::now();
    sender.Drain(drained + std::chrono::milliseconds(200));
    sender.Finish();
    EXPECT_LT(Clock::now() - drained, std::chrono::seconds(4)) << "the wait went on past the deadline";
    EXPECT_EQ(sender.undelivered(), 1);
}

TEST(MaskSecrets, HidesTheWholeUserInformationOfEveryUrl) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"the web hook http://user:S3CRET@127.0.0.1:9/x failed", "the web hook http://***@127.0.0.1:9/x failed"},
        // A raw '@' in the password: masked up to the last '@' before the path.
        {"not a usable URL: http://user:p@S3CRET@127.0.0.1/x", "not a usable URL: http://***@127.0.0.1/x"},
        {"rtsp://a:S3CRET@cam1/s and https://b:S3CRET@hook/x", "rtsp://***@cam1/s and https://***@hook/x"},
        // An '@' in the path or after the URL is no user information.
        {"http://host/x@y and guard@example", "http://host/x@y and guard@example"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text), c.shown) << c.text;
}
