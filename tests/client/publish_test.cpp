// mirrax_client publishing to media servers: a real host, the real client program and
// ffmpeg as the listening receiver on 127.0.0.1, one per protocol (RTSP, MPEG-TS over
// SRT, FLV over RTMP). The files the receivers write are decoded and the synthetic
// screen's frame stamps read from them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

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
    const char *file;       // what the receiver writes
    const char *url;        // what the client publishes to
    const char *listenUrl;  // what ffmpeg listens on, after `options`
    std::vector<std::string> options;

    std::string Url(const std::string &where, const std::string &secret = kSecret) const {
        return Fill(url, where, secret);
    }
    static std::string Fill(const std::string &text, const std::string &where,
                            const std::string &secret) {
        return std::regex_replace(std::regex_replace(text, std::regex("WHERE"), where),
                                  std::regex("SECRET"), secret);
    }
};

// The stream's parameters are all in its first packets: no probing on SRT and RTMP.
const std::vector<std::string> kNoProbing = {"-probesize", "32", "-analyzeduration", "0"};
const Protocol kRtsp = {"received.mkv",
                        "rtsp://user:SECRET@WHERE/live",
                        "rtsp://WHERE/live",
                        {"-rtsp_flags", "listen", "-rtsp_transport", "tcp"}};
const Protocol kSrt = {"received.ts", "srt://WHERE?passphrase=SECRET",
                       "srt://WHERE?mode=listener&passphrase=SECRET", kNoProbing};
const Protocol kRtmp = {"received.flv",
                        "rtmp://WHERE/live/SECRET",
                        "rtmp://WHERE/live/SECRET",
                        {"-listen", "1", "-probesize", "32", "-analyzeduration", "0"}};

// ffmpeg listening on `where`, copying what it receives into `file`. Its progress goes
// to standard output, one "frame=N" line every 0.2 s.
std::unique_ptr<ChildProcess> StartReceiver(const Protocol &protocol, const std::string &where,
                                            const std::string &file) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner",  "-nostdin",
                                     "-loglevel",       "error",         "-progress",
                                     "pipe:1",          "-stats_period", "0.2"};
    argv.insert(argv.end(), protocol.options.begin(), protocol.options.end());
    argv.insert(argv.end(), {"-i", Protocol::Fill(protocol.listenUrl, where, kSecret), "-c", "copy",
                             "-y", file});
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

// A receiver that ends by itself when the client closes its connection; Ctrl-C (which
// still finishes its file) when it does not.
std::optional<int> EndReceiver(ChildProcess &receiver) {
    if (auto status = receiver.Wait(5s)) {
        return status;
    }
    return receiver.Stop(SIGINT, kExitWait);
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

void ExpectNoSecret(const ChildProcess &client) {
    for (const auto stream : {Stream::kStdout, Stream::kStderr}) {
        EXPECT_EQ(client.Output(stream).find(kSecret), std::string::npos) << client.Output(stream);
    }
}

class Publish : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return folder_.Path(name); }

    mirrax::test::TestFolder folder_{"mirrax_publish"};  // named after the running test
};

// A bounded run to each protocol's receiver, which may come after the client starts:
// the client retries until it listens.
TEST_F(Publish, EachReceiverGetsTheScreenFromAKeyFrameOn) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    for (const Protocol *protocol : {&kRtsp, &kSrt, &kRtmp}) {
        SCOPED_TRACE(protocol->url);
        const std::string where = "127.0.0.1:" + std::to_string(mirrax::test::FreeLoopbackPort());
        const std::string shown = protocol->Url(where, "***");
        const size_t runs = host.LogCount("Request to stop from");
        auto receiver = StartReceiver(*protocol, where, Path(protocol->file));
        ChildProcess client(Client(host, protocol->Url(where), {"--frames", "45"}));
        ASSERT_EQ(client.Wait(kExitWait), 0) << client.Output(Stream::kStderr);
        ASSERT_TRUE(EndReceiver(*receiver).has_value());
        EXPECT_TRUE(host.WaitForLog("Request to stop from", runs + 1));
        EXPECT_EQ(client.CountLines(Stream::kStderr, "publish: publishing to " + shown), 1u)
            << client.Output(Stream::kStderr);
        ExpectNoSecret(client);
        EXPECT_EQ(CheckReceived(Path(protocol->file), 360, 780), "");
        // The summary names the server and the published size.
        const std::string out = client.Output(Stream::kStdout);
        EXPECT_NE(out.find("\"output\":\"" + shown + "\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"width\":360,\"height\":780"), std::string::npos) << out;
    }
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
    const std::string where = "127.0.0.1:" + std::to_string(mirrax::test::FreeLoopbackPort());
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
    ExpectNoSecret(client);
    EXPECT_EQ(CheckReceived(Path("upright.mkv"), 360, 780), "");
    EXPECT_EQ(CheckReceived(Path("rotated.mkv"), 780, 360), "");
    EXPECT_EQ(CheckReceived(Path("again.mkv"), 780, 360), "");
    // The summary gives the size published last.
    EXPECT_NE(client.Output(Stream::kStdout).find("\"width\":780,\"height\":360"),
              std::string::npos)
        << client.Output(Stream::kStdout);
    EXPECT_EQ(host.Stop(), 0);
}

// A name server that never answers: a UDP socket on port 53 of a loopback address, named
// by the resolver configuration that this test's processes see. Empty when it runs,
// otherwise why not (for example, no privilege).
std::string StartSilentNameServer(const std::string &folder, int *fd) {
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{AF_INET, htons(53), {htonl(0x7f000099)}, {}};  // 127.0.0.153
    if (bind(*fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        return std::string("bind 127.0.0.153:53: ") + strerror(errno);
    }
    // One query per lookup, and 30 s before the resolver itself would give up.
    std::ofstream(folder + "/resolv.conf")
        << "nameserver 127.0.0.153\noptions timeout:30 attempts:1 single-request\n";
    std::ofstream(folder + "/nsswitch.conf") << "hosts: files dns\n";
    std::string whyNot =
        mirrax::test::MountPrivateFile(folder + "/resolv.conf", "/etc/resolv.conf");
    return whyNot.empty()
               ? mirrax::test::MountPrivateFile(folder + "/nsswitch.conf", "/etc/nsswitch.conf")
               : whyNot;
}

bool WaitForQuery(int fd, std::chrono::milliseconds timeout) {
    pollfd ready{fd, POLLIN, 0};
    char query[512];
    return poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
           recv(fd, query, sizeof(query), 0) > 0;
}

// Nothing published: an option the protocol refuses fails every attempt the same way,
// so the client gives up at once; Ctrl-C ends the retries within a second, also during
// a name lookup that never returns. Each run still ends with onEnd.
TEST_F(Publish, NothingPublishedFailsAndEndsWithOnEnd) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const std::string where = "127.0.0.1:" + std::to_string(mirrax::test::FreeLoopbackPort());
    const std::string refused = "srt://" + where + "?mode=no";
    ChildProcess once(Client(host, refused));
    EXPECT_EQ(once.Wait(kExitWait), 1);
    EXPECT_EQ(once.CountLines(Stream::kStderr, "error: cannot publish to " + refused), 1u)
        << once.Output(Stream::kStderr);
    EXPECT_EQ(once.CountLines(Stream::kStderr, "cannot reach"), 0u);
    EXPECT_TRUE(host.WaitForLog("Request to stop from", 1)) << host.Log();

    int nameServer = -1;
    for (const bool lookup : {false, true}) {
        SCOPED_TRACE(lookup ? "during a name lookup" : "in the retry wait");
#if defined(__SANITIZE_THREAD__)
        // glibc runs getaddrinfo_a's lookups on a thread of its own that ThreadSanitizer's
        // runtime never sees start, and its allocator crashes there.
        if (lookup) {
            GTEST_SKIP() << "a name lookup cannot run in a ThreadSanitizer build";
        }
#endif
        if (lookup) {
            const std::string whyNot = StartSilentNameServer(folder_.Root().string(), &nameServer);
            if (!whyNot.empty()) {
                close(nameServer);
                GTEST_SKIP() << "needs a name server of its own: " << whyNot;
            }
        }
        const std::string server = lookup ? "publish.invalid" : where;
        const std::string url = kRtmp.Url(server, "k");
        ChildProcess client(Client(host, url));
        if (lookup) {
            // The first lookup is given up within the 5 s an attempt has; Ctrl-C comes
            // during the second.
            ASSERT_TRUE(WaitForQuery(nameServer, 15s));
            ASSERT_TRUE(client.WaitForLine(Stream::kStderr, "publish: cannot reach", 7s));
            ASSERT_TRUE(WaitForQuery(nameServer, 5s));
        } else {
            ASSERT_TRUE(client.WaitForCount(Stream::kStderr, "publish: cannot reach", 3))
                << client.Output(Stream::kStderr);
        }
        const auto interrupted = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Stop(SIGINT, kExitWait), 1) << client.Output(Stream::kStderr);
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
        EXPECT_EQ(client.CountLines(Stream::kStderr,
                                    "error: nothing was published to " + kRtmp.Url(server, "***")),
                  1u)
            << client.Output(Stream::kStderr);
        EXPECT_TRUE(host.WaitForLog("Request to stop from", lookup ? 3 : 2)) << host.Log();
    }
    close(nameServer);
    EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
