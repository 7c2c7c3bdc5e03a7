// Media-server URLs for `stream -o`: what the client takes from them, what it refuses
// before contacting anything, and that no message shows a secret the URL carries.
#include "publish_url.h"

#include <gtest/gtest.h>

namespace {

using namespace mirrax::client;

// Protocols: 0 RTSP, 1 SRT, 2 RTMP. The URL goes to libavformat unchanged; messages
// show it without its secrets.
TEST(PublishUrl, Accepted) {
    const std::pair<const char *, const char *> cases[] = {
        {"rtsp://media.local/live", "0 media.local 0 /live rtsp://media.local/live"},
        {"rtsp://user:secret@[::1]:8554/cam/1",
         "0 ::1 8554 /cam/1 rtsp://user:***@[::1]:8554/cam/1"},
        {"srt://127.0.0.1:9000?latency=20000&passphrase=secret0123&pbkeylen=16",
         "1 127.0.0.1 9000  srt://127.0.0.1:9000?latency=20000&passphrase=***&pbkeylen=16"},
        {"RTMP://127.0.0.1/live/key", "2 127.0.0.1 0 /live/key RTMP://127.0.0.1/live/***"},
        {"rtmp://user@127.0.0.1:1935/app/a/b?token=x",
         "2 127.0.0.1 1935 /app/a/b rtmp://user@127.0.0.1:1935/app/a/***"},
    };
    for (const auto &[text, expected] : cases) {
        std::string error;
        const auto url = ParsePublishUrl(text, &error);
        ASSERT_TRUE(url.has_value()) << error;
        EXPECT_EQ(url->url, text);
        EXPECT_EQ(std::to_string(static_cast<int>(url->protocol)) + " " + url->host + " " +
                      std::to_string(url->port) + " " + url->path + " " + url->shown,
                  expected);
    }
}

TEST(PublishUrl, RefusedWithTheReasonAndTheUrlWithoutItsSecret) {
    const std::string secret = "SECRET0123";
    const std::string a1002(1002, 'a');
    const std::tuple<std::string, const char *, std::string> cases[] = {
        {"http://u:" + secret + "@127.0.0.1:8080/live", "unknown output scheme",
         "http://u:***@127.0.0.1:8080/live"},
        {"rtsp://:8554/live", "no host", "rtsp://:8554/live"},
        {"rtsp://127.0.0.1:8554", "no path", "rtsp://127.0.0.1:8554"},
        {"rtsp://127.0.0.1:70000/live", "bad port '70000'", "rtsp://127.0.0.1:70000/live"},
        {"srt://127.0.0.1?passphrase=" + secret, "no port", "srt://127.0.0.1?passphrase=***"},
        {"rtmp://127.0.0.1/live", "no application and stream key", "rtmp://127.0.0.1/***"},
        // What libavformat would cut: the path (1,024 bytes with its query) and RTMP's
        // tcUrl, rtmp://HOST:PORT/APP (1,024).
        {"rtsp://127.0.0.1/" + std::string(1023, 'p'), "longer than the 1023 characters", ""},
        {"rtmp://127.0.0.1/" + a1002 + "/" + secret, "the application name makes the tcUrl",
         "rtmp://127.0.0.1/" + a1002 + "/***"},
    };
    for (const auto &[text, reason, shown] : cases) {
        std::string error;
        EXPECT_FALSE(ParsePublishUrl(text, &error).has_value()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_NE(error.find(shown), std::string::npos) << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

// A looked-up host goes to libavformat as its address; RTMP's tcUrl keeps the name.
TEST(PublishUrl, AddressInPlaceOfTheNameAndTheNameInTheTcUrl) {
    std::string error;
    const auto url = ParsePublishUrl("rtmp://u:p@media.local/app/inst/key?k=1", &error);
    ASSERT_TRUE(url.has_value()) << error;
    EXPECT_EQ(UrlWithHost(*url, "::1"), "rtmp://u:p@[::1]/app/inst/key?k=1");
    EXPECT_EQ(RtmpTcUrl(*url), "rtmp://media.local:1935/app/inst");
    EXPECT_TRUE(LooksLikeUrl("udp://h:1"));  // a URL, refused later as unknown scheme
    EXPECT_FALSE(LooksLikeUrl("out.mp4"));
    EXPECT_FALSE(LooksLikeUrl("dir/://odd.h264"));  // a file name, not a scheme
}

}  // namespace
