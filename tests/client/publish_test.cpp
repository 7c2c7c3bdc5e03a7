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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <tuple>

#include "integration/host_fixture.h"
#include "mirrax_media/av_handles.h"
#include "support/child_process.h"
#include "support/h264_decoder.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;
using mirrax::test::BuildPath;
using mirrax::test::ChildProcess;
using mirrax::test::FreeLoopbackPort;
using mirrax::test::HostProcess;
using Stream = ChildProcess::Stream;

constexpr auto kExitWait = 15s;
// The host's screen at -scale 3.
constexpr int kWidth = 360;
constexpr int kHeight = 780;
// Key frames only when asked for (and at the start): a file that decodes from its
// first picture on got there through the client's key-frame request.
const std::vector<std::string> kHostOptions = {"-scale",   "3",       "-frameRate",      "30",
                                               "-bitRate", "2000000", "-iFrameInterval", "60000"};

struct Protocol {
    const char *name;
    const char *file;  // what the receiver writes
};

void PrintTo(const Protocol &p, std::ostream *os) { *os << p.name; }

const Protocol kProtocols[] = {
    {"Rtsp", "received.mkv"}, {"Srt", "received.ts"}, {"Rtmp", "received.flv"}};

// Every URL carries the secret its protocol has: a password, an SRT passphrase, an
// RTMP stream key. The client shows each as "***" (ClientUrl(..., "***")) and never
// prints kSecret.
const std::string kSecret = "SECRET0123";

std::string ClientUrl(const Protocol &protocol, int port, const std::string &secret = kSecret) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::string name = protocol.name;
    if (name == "Rtsp") {
        return "rtsp://user:" + secret + "@" + where + "/live";
    }
    if (name == "Srt") {
        return "srt://" + where + "?passphrase=" + secret;
    }
    return "rtmp://" + where + "/live/" + secret;
}

std::string ShownUrl(const Protocol &protocol, int port) {
    return ClientUrl(protocol, port, "***");
}

void ExpectNoSecret(const ChildProcess &client) {
    for (const auto stream : {Stream::kStdout, Stream::kStderr}) {
        EXPECT_EQ(client.Output(stream).find(kSecret), std::string::npos) << client.Output(stream);
    }
}

// ffmpeg listening on 127.0.0.1:port, copying what it receives into `file`. Its
// progress goes to standard output, one "frame=N" line every 0.2 s.
std::unique_ptr<ChildProcess> StartReceiver(const Protocol &protocol, int port,
                                            const std::string &file) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner",  "-nostdin",
                                     "-loglevel",       "error",         "-progress",
                                     "pipe:1",          "-stats_period", "0.2"};
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::string name = protocol.name;
    if (name == "Rtsp") {
        argv.insert(argv.end(), {"-rtsp_flags", "listen", "-rtsp_transport", "tcp", "-i",
                                 "rtsp://" + where + "/live"});
    } else if (name == "Srt") {
        argv.insert(argv.end(), {"-probesize", "32", "-analyzeduration", "0", "-i",
                                 "srt://" + where + "?mode=listener&passphrase=" + kSecret});
    } else {
        // The stream's parameters are all in its first packets: no probing on.
        argv.insert(argv.end(), {"-probesize", "32", "-analyzeduration", "0", "-listen", "1", "-i",
                                 "rtmp://" + where + "/live/" + kSecret});
    }
    argv.insert(argv.end(), {"-c", "copy", "-y", file});
    return std::make_unique<ChildProcess>(argv);
}

// Waits until the receiver has written at least `pictures` pictures.
bool WaitForReceived(ChildProcess &receiver, int pictures, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (size_t reports = 1; reports < 200; ++reports) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms || !receiver.WaitForCount(Stream::kStdout, "frame=", reports, left)) {
            return false;
        }
        const auto lines = receiver.Lines(Stream::kStdout);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->rfind("frame=", 0) == 0) {
                if (std::stoi(it->substr(6)) >= pictures) {
                    return true;
                }
                break;
            }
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
    receiver.Signal(SIGINT);
    return receiver.Wait(kExitWait);
}

// Ctrl-C ends a publishing client with status 0; its receiver then finishes its file.
void InterruptClientThenEndReceiver(ChildProcess &client, ChildProcess &receiver) {
    client.Signal(SIGINT);
    const auto status = client.Wait(kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << client.Output(Stream::kStderr);
    ASSERT_TRUE(EndReceiver(receiver).has_value());
}

struct Received {
    std::vector<mirrax::test::DecodedPicture> pictures;
    int errors = 0;
    int packets = 0;  // video packets in the file
};

Received Decode(const std::string &path) {
    Received received;
    received.pictures = mirrax::test::DecodeFile(path, &received.errors);
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) == 0) {
        mirrax::av::InputContextPtr input(raw);
        mirrax::av::PacketPtr packet(av_packet_alloc());
        while (packet && av_read_frame(input.get(), packet.get()) >= 0) {
            received.packets +=
                input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            av_packet_unref(packet.get());
        }
    }
    return received;
}

// Every picture at the given size with a frame stamp newer than the one before.
void ExpectHostPictures(const Received &received, const std::string &what, int width = kWidth,
                        int height = kHeight) {
    ASSERT_FALSE(received.pictures.empty()) << what << ": nothing decoded";
    EXPECT_EQ(received.errors, 0) << what;
    std::optional<uint32_t> last;
    int stamped = 0;
    for (const auto &picture : received.pictures) {
        ASSERT_EQ(picture.width, width) << what;
        ASSERT_EQ(picture.height, height) << what;
        if (picture.sequence) {
            ++stamped;
            if (last) {
                ASSERT_GT(*picture.sequence, *last) << what;
            }
            last = picture.sequence;
        }
    }
    EXPECT_EQ(stamped, static_cast<int>(received.pictures.size())) << what;
}

std::vector<std::string> Client(const std::string &server, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {BuildPath("bin/mirrax_client"), "--server", server};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class Publish : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return folder_.Path(name); }

    mirrax::test::TestFolder folder_{"mirrax_publish"};  // named after the running test
};

class PublishTo : public Publish, public ::testing::WithParamInterface<Protocol> {};

// --- a bounded run --------------------------------------------------------------------

TEST_P(PublishTo, ReceiverGetsTheScreenAtItsSizeFromAKeyFrameOn) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const int port = FreeLoopbackPort();
    const std::string file = Path(GetParam().file);
    auto receiver = StartReceiver(GetParam(), port, file);
    // The client may come before the receiver listens: it retries until it does.
    ChildProcess client(Client(
        host.Target(), {"stream", "-o", ClientUrl(GetParam(), port), "--frames", "45", "--json"}));
    const auto status = client.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << client.Output(Stream::kStderr);
    EXPECT_EQ(*status, 0) << client.Output(Stream::kStderr);
    ASSERT_TRUE(EndReceiver(*receiver).has_value());

    EXPECT_EQ(client.CountLines(Stream::kStderr, "mirrax_client: publish: publishing to " +
                                                     ShownUrl(GetParam(), port)),
              1u)
        << client.Output(Stream::kStderr);
    ExpectNoSecret(client);
    const auto received = Decode(file);
    ExpectHostPictures(received, file);
    // The first picture in the file is a key frame: every packet decodes.
    EXPECT_EQ(static_cast<int>(received.pictures.size()), received.packets);
    // The summary names the server and the published size.
    const std::string out = client.Output(Stream::kStdout);
    EXPECT_NE(out.find("\"output\":\"" + ShownUrl(GetParam(), port) + "\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"width\":360,\"height\":780"), std::string::npos) << out;
    EXPECT_EQ(host.Stop(), 0);
}

// --- the receiver gone mid-stream: ended, or stopped reading ------------------------------

class PublishReconnect : public Publish,
                         public ::testing::WithParamInterface<std::tuple<Protocol, bool>> {};

TEST_P(PublishReconnect, ToARestartedReceiverAtAKeyFrameCountingOnlyWhatWasTaken) {
    const auto &[protocol, stalls] = GetParam();
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const int port = FreeLoopbackPort();
    const std::string url = ShownUrl(protocol, port);
    const std::string first = Path(std::string("first_") + protocol.file);
    const std::string second = Path(std::string("second_") + protocol.file);

    auto receiver = StartReceiver(protocol, port, first);
    ChildProcess client(Client(host.Target(), {"stream", "-o", ClientUrl(protocol, port)}));
    ASSERT_TRUE(WaitForReceived(*receiver, 10, 15s)) << client.Output(Stream::kStderr);
    // Attempts from before the receiver listened do not count.
    const size_t attemptsBefore = client.CountLines(Stream::kStderr, "cannot reach " + url);
    if (stalls) {
        // A receiver that stops reading: the client gives it up, and the receiver then
        // reads to the end of the connection.
        receiver->Signal(SIGSTOP);
        ASSERT_TRUE(client.WaitForLine(
            Stream::kStderr, "mirrax_client: publish: lost the connection to " + url, 20s))
            << client.Output(Stream::kStderr);
        receiver->Signal(SIGCONT);
        ASSERT_TRUE(EndReceiver(*receiver).has_value());
    } else {
        receiver->Signal(SIGINT);  // ffmpeg finishes its file and closes the connection
        ASSERT_TRUE(receiver->Wait(kExitWait).has_value());
    }

    // Nothing listens now: the client says it lost the server and retries.
    ASSERT_TRUE(client.WaitForLine(Stream::kStderr,
                                   "mirrax_client: publish: lost the connection to " + url))
        << client.Output(Stream::kStderr);
    ASSERT_TRUE(client.WaitForCount(Stream::kStderr, "mirrax_client: publish: cannot reach " + url,
                                    attemptsBefore + 1))
        << client.Output(Stream::kStderr);
    EXPECT_EQ(client.CountLines(Stream::kStderr, "mirrax_client: publish: lost the connection"), 1u)
        << client.Output(Stream::kStderr);

    receiver = StartReceiver(protocol, port, second);
    ASSERT_TRUE(
        client.WaitForLine(Stream::kStderr, "mirrax_client: publish: reconnected to " + url))
        << client.Output(Stream::kStderr);
    ASSERT_TRUE(WaitForReceived(*receiver, 10, 15s)) << client.Output(Stream::kStderr);
    ASSERT_NO_FATAL_FAILURE(InterruptClientThenEndReceiver(client, *receiver));
    ExpectNoSecret(client);

    const auto again = Decode(second);
    ExpectHostPictures(again, second);
    // The second connection began with a key frame, though the host sends none unasked.
    EXPECT_EQ(static_cast<int>(again.pictures.size()), again.packets);
    const auto before = Decode(first);
    if (!stalls) {
        ExpectHostPictures(before, first);
    } else {
        // The stopped receiver, resumed, read all its connection still held (a cut
        // picture at its end): the summary counts no picture beyond what both took.
        const auto taken = client.Lines(Stream::kStderr).back();
        ASSERT_NE(taken.find(" pictures taken by "), std::string::npos) << taken;
        EXPECT_LE(std::stoi(taken.substr(taken.find(": publish: ") + 11)),
                  before.packets + again.packets)
            << taken;
    }
    EXPECT_GE(host.LogCount("Request to stop from"), 1u) << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

// --- a rotated screen ---------------------------------------------------------------

// The SDP the RTSP session was announced with holds the old parameter sets, so the
// client ends the session and announces a new one at the new size. The single-session
// receiver ends with the first; a second one takes the new session.
TEST_F(Publish, RotationRestartsTheOutputAtTheNewSize) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const Protocol rtsp = kProtocols[0];
    const int port = FreeLoopbackPort();
    const std::string url = ShownUrl(rtsp, port);
    const std::string first = Path("upright.mkv");
    const std::string second = Path("rotated.mkv");

    auto receiver = StartReceiver(rtsp, port, first);
    ChildProcess client(Client(host.Target(), {"stream", "-o", ClientUrl(rtsp, port)}));
    ASSERT_TRUE(WaitForReceived(*receiver, 10, 15s)) << client.Output(Stream::kStderr);
    ASSERT_TRUE(host.Control("rotate")) << host.Log();
    ASSERT_TRUE(client.WaitForLine(Stream::kStderr,
                                   "mirrax_client: publish: the stream's parameters changed; "
                                   "restarting the RTSP output"))
        << client.Output(Stream::kStderr);
    ASSERT_TRUE(receiver->Wait(kExitWait).has_value()) << "the first session did not end";

    receiver = StartReceiver(rtsp, port, second);
    ASSERT_TRUE(client.WaitForLine(
        Stream::kStderr, "mirrax_client: publish: publishing to " + url + " at 780x360 again"))
        << client.Output(Stream::kStderr);
    ASSERT_TRUE(WaitForReceived(*receiver, 10, 15s)) << client.Output(Stream::kStderr);
    ASSERT_NO_FATAL_FAILURE(InterruptClientThenEndReceiver(client, *receiver));

    ExpectHostPictures(Decode(first), first);
    const auto rotated = Decode(second);
    ExpectHostPictures(rotated, second, kHeight, kWidth);
    EXPECT_EQ(static_cast<int>(rotated.pictures.size()), rotated.packets);
    // The summary gives the size published last.
    EXPECT_NE(client.Output(Stream::kStdout).find("size 780x360"), std::string::npos)
        << client.Output(Stream::kStdout);
    EXPECT_EQ(host.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PublishTo, ::testing::ValuesIn(kProtocols),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Protocols, PublishReconnect,
                         ::testing::Combine(::testing::ValuesIn(kProtocols), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Stalled" : "Ended");
                         });

// --- Ctrl-C while the server is away --------------------------------------------------

struct InterruptCase {
    const char *name;
    bool publishedBefore;  // a receiver took the stream before it went away
    bool lookup;           // the server is named, and the name server never answers
    int status;
    const char *line;  // on stderr
};

void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

// A name server that never answers: a UDP socket on port 53 of a loopback address, named
// by the resolver configuration that this test's processes see.
class SilentNameServer {
public:
    ~SilentNameServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Empty on success, otherwise why not (for example, no privilege).
    std::string Start(const std::string &folder) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{AF_INET, htons(53), {htonl(0x7f000099)}, {}};  // 127.0.0.153
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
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
    bool WaitForQuery(std::chrono::milliseconds timeout) const {
        pollfd ready{fd_, POLLIN, 0};
        char query[512];
        return poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
               recv(fd_, query, sizeof(query), 0) > 0;
    }

private:
    int fd_ = -1;
};

class PublishInterrupt : public Publish, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(PublishInterrupt, CtrlCEndsTheRunWithOnEndWithinASecond) {
    SilentNameServer names;
#if defined(__SANITIZE_THREAD__)
    if (GetParam().lookup) {
        // glibc runs getaddrinfo_a's lookups on a thread of its own that
        // ThreadSanitizer's runtime never sees start, and its allocator crashes there.
        GTEST_SKIP() << "a name lookup cannot run in a ThreadSanitizer build";
    }
#endif
    if (GetParam().lookup) {
        const std::string whyNot = names.Start(folder_.Root().string());
        if (!whyNot.empty()) {
            GTEST_SKIP() << "needs a name server of its own: " << whyNot;
        }
    }
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const int port = FreeLoopbackPort();
    const Protocol rtmp = kProtocols[2];
    const std::string url =
        GetParam().lookup ? "rtmp://publish.invalid/live/" + kSecret : ClientUrl(rtmp, port);
    std::unique_ptr<ChildProcess> receiver;
    if (GetParam().publishedBefore) {
        receiver = StartReceiver(rtmp, port, Path(rtmp.file));
    }
    ChildProcess client(Client(host.Target(), {"stream", "-o", url}));
    size_t attemptsBefore = 0;  // from before the receiver listened
    if (receiver) {
        ASSERT_TRUE(WaitForReceived(*receiver, 5, 15s)) << client.Output(Stream::kStderr);
        attemptsBefore = client.CountLines(Stream::kStderr, "mirrax_client: publish: cannot reach");
        receiver->Signal(SIGINT);
        ASSERT_TRUE(receiver->Wait(kExitWait).has_value());
    }
    if (GetParam().lookup) {
        // The first lookup is given up within the 5 s an attempt has; Ctrl-C comes
        // during the second.
        ASSERT_TRUE(names.WaitForQuery(15s));
        ASSERT_TRUE(client.WaitForLine(Stream::kStderr, "mirrax_client: publish: cannot reach", 7s))
            << client.Output(Stream::kStderr);
        ASSERT_TRUE(names.WaitForQuery(5s));
    } else {
        // Three failed attempts: the client now waits a second or more before the next.
        ASSERT_TRUE(client.WaitForCount(Stream::kStderr, "mirrax_client: publish: cannot reach",
                                        attemptsBefore + 3))
            << client.Output(Stream::kStderr);
    }
    const auto interrupted = std::chrono::steady_clock::now();
    client.Signal(SIGINT);
    const auto status = client.Wait(kExitWait);
    ASSERT_TRUE(status.has_value()) << "Ctrl-C did not end the retries";
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
    EXPECT_EQ(*status, GetParam().status) << client.Output(Stream::kStderr);
    EXPECT_EQ(client.CountLines(Stream::kStderr, GetParam().line), 1u)
        << client.Output(Stream::kStderr);
    EXPECT_EQ(host.LogCount("Request to stop from"), 1u) << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, PublishInterrupt,
    ::testing::Values(InterruptCase{"AfterPublishing", true, false, 0, "1 connection"},
                      InterruptCase{"NeverConnected", false, false, 1,
                                    "error: nothing was published to rtmp://"},
                      InterruptCase{"DuringANameLookup", false, true, 1,
                                    "error: nothing was published to rtmp://publish.invalid"}),
    [](const auto &info) { return std::string(info.param.name); });

// An option that libavformat refuses fails every attempt the same way: the client gives
// up at once instead of retrying, and still ends the run with onEnd.
TEST_F(Publish, AnOptionTheProtocolRefusesEndsTheRunWithoutRetrying) {
    HostProcess host(kHostOptions);
    ASSERT_TRUE(host.Ready()) << host.Log();
    const std::string url = "srt://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "?mode=no";
    ChildProcess client(Client(host.Target(), {"stream", "-o", url}));
    const auto status = client.Wait(kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(client.CountLines(Stream::kStderr, "error: cannot publish to " + url), 1u)
        << client.Output(Stream::kStderr);
    EXPECT_EQ(client.CountLines(Stream::kStderr, "cannot reach"), 0u)
        << client.Output(Stream::kStderr);
    EXPECT_EQ(host.LogCount("Request to stop from"), 1u) << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

// --- addresses refused before the host is contacted -------------------------------------

struct BadUrlCase {
    const char *name;
    std::string url;
    const char *reason;      // in the one line on stderr
    std::string shown = {};  // how the line shows the URL, when not as it is
};

void PrintTo(const BadUrlCase &c, std::ostream *os) { *os << c.name; }

class PublishBadUrl : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(PublishBadUrl, OneLineAndUsageExit) {
    // Nothing serves on this address; a client that contacted it would fail otherwise.
    ChildProcess client(Client("127.0.0.1:1", {"stream", "-o", GetParam().url}));
    const auto status = client.Wait(kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    const auto lines = client.Lines(Stream::kStderr);
    ASSERT_EQ(lines.size(), 1u) << client.Output(Stream::kStderr);
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().shown.empty() ? GetParam().url : GetParam().shown),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(kSecret), std::string::npos) << lines[0];
    EXPECT_TRUE(client.Lines(Stream::kStdout).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Urls, PublishBadUrl,
    ::testing::Values(
        BadUrlCase{"UnknownScheme", "http://u:" + kSecret + "@127.0.0.1:8080/live",
                   "unknown output scheme", "http://u:***@127.0.0.1:8080/live"},
        BadUrlCase{"RtspNoHost", "rtsp://:8554/live", "no host"},
        BadUrlCase{"RtspNoPath", "rtsp://127.0.0.1:8554", "no path"},
        BadUrlCase{"RtspPortTooLarge", "rtsp://127.0.0.1:70000/live", "bad port '70000'"},
        BadUrlCase{"SrtNoPort", "srt://127.0.0.1?passphrase=" + kSecret, "no port",
                   "srt://127.0.0.1?passphrase=***"},
        BadUrlCase{"SrtPortNotANumber", "srt://127.0.0.1:abc", "bad port 'abc'"},
        BadUrlCase{"RtmpNoKey", "rtmp://127.0.0.1/live", "no application and stream key",
                   "rtmp://127.0.0.1/***"},
        BadUrlCase{"RtmpPortZero", "rtmp://127.0.0.1:0/live/" + kSecret, "bad port '0'",
                   "rtmp://127.0.0.1:0/live/***"},
        // What libavformat would cut: the path (1,024 bytes with its query) and RTMP's
        // tcUrl, rtmp://HOST:PORT/APP (1,024).
        BadUrlCase{"RtspPathTooLong", "rtsp://127.0.0.1/" + std::string(1023, 'p'),
                   "the path and query are longer than the 1023 characters"},
        BadUrlCase{"RtmpApplicationTooLong", "rtmp://127.0.0.1/" + std::string(1002, 'a') + "/k",
                   "the application name makes the tcUrl",
                   "rtmp://127.0.0.1/" + std::string(1002, 'a') + "/***"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
