// mirrax_client publishing to media servers: a real host, the real client program and
// ffmpeg as the listening receiver on 127.0.0.1, one per protocol (RTSP, MPEG-TS over
// SRT, FLV over RTMP). The files the receivers write are decoded and the synthetic
// screen's frame stamps read from them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "integration/host_fixture.h"
#include "support/child_process.h"
#include "support/h264_decoder.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;
using mirrax::test::ChildProcess;
using mirrax::test::HostProcess;
using Stream = ChildProcess::Stream;

constexpr auto kExitWait = 15s;
// Key frames only when asked for (and at the start): a file that decodes from its
// first packet on got there through the client's key-frame request. The screen at
// -scale 3 is 360x780.
const std::vector<std::string> kHostOptions = {"-scale",   "3",       "-frameRate",      "30",
                                               "-bitRate", "2000000", "-iFrameInterval", "60000"};

// Every URL carries the secret its protocol has: a password, an SRT passphrase, an
// RTMP stream key. The client shows each as "***" and never prints the secret.
const std::string kSecret = "SECRET0123";

// A protocol's URLs: WHERE stands for the receiver's address, SECRET for the secret.
struct Protocol {
    const char *file;    // what the receiver writes
    const char *url;     // what the client publishes to
    const char *listen;  // ffmpeg's options and the URL it listens on
    std::string Url(const std::string &where, const std::string &secret = kSecret) const {
        return std::regex_replace(std::regex_replace(url, std::regex("WHERE"), where),
                                  std::regex("SECRET"), secret);
    }
};

// The stream's parameters are all in its first packets: no probing on SRT and RTMP.
const Protocol kRtsp = {"received.mkv", "rtsp://user:SECRET@WHERE/live",
                        "-rtsp_flags listen -rtsp_transport tcp -i rtsp://WHERE/live"};
const Protocol kSrt = {
    "received.ts", "srt://WHERE?passphrase=SECRET",
    "-probesize 32 -analyzeduration 0 -i srt://WHERE?mode=listener&passphrase=SECRET"};
const Protocol kRtmp = {"received.flv", "rtmp://WHERE/live/SECRET",
                        "-listen 1 -probesize 32 -analyzeduration 0 -i rtmp://WHERE/live/SECRET"};

std::string Where() { return "127.0.0.1:" + std::to_string(mirrax::test::FreeLoopbackPort()); }

// ffmpeg listening on `where`, copying what it receives into `file`. Its progress goes
// to standard output, one "frame=N" line every 0.2 s.
std::unique_ptr<ChildProcess> StartReceiver(const Protocol &protocol, const std::string &where,
                                            const std::string &file) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner",  "-nostdin",
                                     "-loglevel",       "error",         "-progress",
                                     "pipe:1",          "-stats_period", "0.2"};
    std::istringstream listen(Protocol{"", protocol.listen, ""}.Url(where));
    for (std::string word; listen >> word;) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), {"-c", "copy", "-y", file});
    return std::make_unique<ChildProcess>(argv);
}

// Waits until the receiver has written at least `pictures` pictures.
bool WaitForReceived(ChildProcess &receiver, int pictures) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (size_t reports = 1; reports < 200; ++reports) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms || !receiver.WaitForCount(Stream::kStdout, "frame=", reports, left)) {
            return false;
        }
        const auto lines = receiver.Lines(Stream::kStdout);
        const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                       [](const auto &line) { return line.starts_with("frame="); });
        if (std::stoi(last->substr(6)) >= pictures) {
            return true;
        }
    }
    return false;
}

// Empty when the file holds the host's pictures at this size, each with a newer stamp,
// and every video packet decodes (the first one is a key frame).
std::string CheckReceived(const std::string &file, int width, int height) {
    const auto decoded = mirrax::test::Decode(file);
    const auto probe = mirrax::test::Run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                          "-count_packets", "-show_entries",
                                          "stream=nb_read_packets", "-of", "csv=p=0", file});
    if (probe.out.rfind(std::to_string(decoded.pictures.size()) + "\n", 0) != 0) {
        return std::to_string(decoded.pictures.size()) + " pictures of packets " + probe.Describe();
    }
    return mirrax::test::CheckPictures(decoded, width, height);
}

std::vector<std::string> Client(const HostProcess &host, const std::string &url,
                                std::vector<std::string> bound = {}) {
    bound.insert(bound.begin(), {"--server", host.Target(), "stream", "-o", url, "--json"});
    return mirrax::test::Program("mirrax_client", bound);
}

std::string Said(const ChildProcess &client) {
    return client.Output(Stream::kStdout) + client.Output(Stream::kStderr);
}

class Publish : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return folder_.Path(name); }

    mirrax::test::TestFolder folder_{"mirrax_publish"};  // named after the running test
};

// A bounded run to each protocol's receiver, which may come after the client starts:
// the client retries until it listens.
TEST_F(Publish, EachProtocolFromAKeyFrameOnAndFailuresEndWithOnEnd) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    for (const Protocol *protocol : {&kRtsp, &kSrt, &kRtmp}) {
        SCOPED_TRACE(protocol->url);
        const std::string where = Where();
        const std::string shown = protocol->Url(where, "***");
        const size_t runs = host.LogCount("Request to stop from");
        auto receiver = StartReceiver(*protocol, where, Path(protocol->file));
        ChildProcess client(Client(host, protocol->Url(where), {"--frames", "45"}));
        ASSERT_EQ(client.Wait(kExitWait), 0) << client.Output(Stream::kStderr);
        // It ends by itself when the client closes the connection, or on Ctrl-C.
        ASSERT_TRUE(receiver->Wait(5s) || receiver->Stop(SIGINT, kExitWait));
        EXPECT_TRUE(host.WaitForLog("Request to stop from", runs + 1));
        EXPECT_EQ(client.CountLines(Stream::kStderr, "publish: publishing to " + shown), 1u)
            << client.Output(Stream::kStderr);
        EXPECT_EQ(Said(client).find(kSecret), std::string::npos) << Said(client);
        EXPECT_EQ(CheckReceived(Path(protocol->file), 360, 780), "");
        // The summary names the server and the published size.
        const std::string out = client.Output(Stream::kStdout);
        EXPECT_NE(out.find("\"output\":\"" + shown + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"width\":360,\"height\":780"), std::string::npos) << out;
    }

    // Nothing published: an option the protocol refuses fails every attempt the same
    // way, so the client gives up at once; Ctrl-C ends the retries within a second.
    // Both runs still end with onEnd.
    const std::string where = Where();
    const std::string refused = "srt://" + where + "?mode=no";
    const auto once = mirrax::test::Run(Client(host, refused), kExitWait);
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(once.err.find("error: cannot publish to " + refused), std::string::npos) << once.err;
    EXPECT_EQ(once.err.find("cannot reach"), std::string::npos) << once.err;
    EXPECT_TRUE(host.WaitForLog("Request to stop from", 4)) << host.Log();

    // Three failed attempts: the client now waits a second or more before the next.
    ChildProcess client(Client(host, kRtmp.Url(where, "k")));
    ASSERT_TRUE(client.WaitForCount(Stream::kStderr, "publish: cannot reach", 3))
        << client.Output(Stream::kStderr);
    const auto interrupted = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Stop(SIGINT, kExitWait), 1) << client.Output(Stream::kStderr);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
    EXPECT_EQ(client.CountLines(Stream::kStderr,
                                "error: nothing was published to " + kRtmp.Url(where, "***")),
              1u)
        << client.Output(Stream::kStderr);
    EXPECT_TRUE(host.WaitForLog("Request to stop from", 5)) << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

// One RTSP run through what a live receiver meets: a rotation (the SDP the session was
// announced with holds the old parameter sets, so the client announces a new session,
// which a second single-session receiver takes), the receiver going away and coming
// back (the new connection starts at a key frame the client asks for), and Ctrl-C
// while the client waits to retry.
TEST_F(Publish, RtspRotatesReconnectsAndEndsOnCtrlC) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const std::string where = Where();
    const std::string url = kRtsp.Url(where, "***");
    auto receiver = StartReceiver(kRtsp, where, Path("upright.mkv"));
    ChildProcess client(Client(host, kRtsp.Url(where)));
    auto said = [&](const std::string &line, size_t count = 1) {
        return client.WaitForCount(Stream::kStderr, "mirrax_client: publish: " + line, count);
    };
    ASSERT_TRUE(WaitForReceived(*receiver, 10)) << client.Output(Stream::kStderr);
    ASSERT_TRUE(host.Control("rotate")) << host.Log();
    ASSERT_TRUE(said("the stream's parameters changed; restarting the RTSP output"))
        << client.Output(Stream::kStderr);
    ASSERT_TRUE(receiver->Wait(kExitWait).has_value()) << "the first session did not end";
    receiver = StartReceiver(kRtsp, where, Path("rotated.mkv"));
    ASSERT_TRUE(said("publishing to " + url + " at 780x360 again"))
        << client.Output(Stream::kStderr);
    ASSERT_TRUE(WaitForReceived(*receiver, 10)) << client.Output(Stream::kStderr);

    // Attempts from before the receiver listened do not count.
    const size_t attempts = client.CountLines(Stream::kStderr, "cannot reach " + url);
    ASSERT_TRUE(receiver->Stop(SIGINT, kExitWait).has_value());  // finishes its file
    ASSERT_TRUE(said("lost the connection to " + url)) << client.Output(Stream::kStderr);
    ASSERT_TRUE(said("cannot reach " + url, attempts + 1)) << client.Output(Stream::kStderr);
    receiver = StartReceiver(kRtsp, where, Path("again.mkv"));
    ASSERT_TRUE(said("reconnected to " + url)) << client.Output(Stream::kStderr);
    ASSERT_TRUE(WaitForReceived(*receiver, 10)) << client.Output(Stream::kStderr);
    const size_t failed = client.CountLines(Stream::kStderr, "cannot reach " + url);
    ASSERT_TRUE(receiver->Stop(SIGINT, kExitWait).has_value());

    // After three failed attempts the client waits a second or more before the next.
    ASSERT_TRUE(said("cannot reach " + url, failed + 3)) << client.Output(Stream::kStderr);
    const auto interrupted = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Stop(SIGINT, kExitWait), 0) << client.Output(Stream::kStderr);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
    EXPECT_TRUE(host.WaitForLog("Request to stop from")) << host.Log();
    EXPECT_EQ(client.CountLines(Stream::kStderr, "lost the connection"), 2u)
        << client.Output(Stream::kStderr);
    EXPECT_EQ(Said(client).find(kSecret), std::string::npos) << Said(client);
    EXPECT_EQ(CheckReceived(Path("upright.mkv"), 360, 780), "");
    EXPECT_EQ(CheckReceived(Path("rotated.mkv"), 780, 360), "");
    EXPECT_EQ(CheckReceived(Path("again.mkv"), 780, 360), "");
    // The summary gives the size published last.
    EXPECT_NE(client.Output(Stream::kStdout).find("\"width\":780,\"height\":360"),
              std::string::npos)
        << client.Output(Stream::kStdout);
    EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
