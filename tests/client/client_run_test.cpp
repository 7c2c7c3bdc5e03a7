// mirrax_client against a real host: what it writes, and what ffmpeg receives from it
// over RTSP, SRT and RTMP, is decoded; the host's log tells how each run ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "integration/host_fixture.h"
#include "integration/stream_client.h"
#include "support/child_process.h"
#include "support/h264_decoder.h"
#include "support/test_folder.h"

namespace {

using namespace std::chrono_literals;
using mirrax::test::CheckPictures;
using mirrax::test::ChildProcess;
using mirrax::test::Decode;
using mirrax::test::HostProcess;
using mirrax::test::Program;
using Stream = ChildProcess::Stream;

constexpr auto kExitWait = 15s;

std::vector<std::string> Client(const HostProcess &host, std::vector<std::string> args) {
    args.insert(args.begin(), {"--server", host.Target()});
    return Program("mirrax_client", args);
}

size_t LineCount(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

// A file in the folder of this program's tests (named after the first that asks).
std::string Path(const std::string &name) {
    static const mirrax::test::TestFolder folder("mirrax_client");
    return folder.Path(name);
}

// Every kind of output ends its run with onEnd (never by dropping the stream) and holds
// exactly the pictures the summary counts; the summary goes where the video does not,
// and a clean run says nothing else. So do snapshots and a run ended by a signal.
TEST(ClientRun, EachOutputSnapshotAndSignalEndsWithOnEnd) {
    // The file, the format it is piped in (nullptr: written by name), how a framed
    // container begins (a decoder takes raw H.264 too). A "timed" run lasts --seconds 1.
    const std::tuple<std::string, const char *, std::string> cases[] = {
        {"out.h264", nullptr, ""},
        {"out.mp4", nullptr, ""},
        {"piped.nut", "nut", "nut/multimedia container"},
        {"piped.ts", "mpegts", "\x47"},
        {"timed.mp4", nullptr, ""},
    };
    HostProcess host({"-scale", "4"});
    ASSERT_TRUE(host.Ready()) << host.Log();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &[name, pipeFormat, magic] = cases[i];
        SCOPED_TRACE(name);
        const std::string file = Path(name);
        const bool timed = name.starts_with("timed");
        std::vector<std::string> args = {"stream", "--json", "-o", pipeFormat ? "-" : file};
        args.insert(args.end(), {timed ? "--seconds" : "--frames", timed ? "1" : "12"});
        if (pipeFormat) {
            args.insert(args.end(), {"--format", pipeFormat});
        }
        std::string command = "exec";
        for (const auto &a : mirrax::test::CommandLine(Client(host, args))) {
            command += " '" + a + "'";
        }
        command += pipeFormat ? " > '" + file + "'" : "";
        const auto run = mirrax::test::Run({"/bin/sh", "-c", command}, kExitWait);
        ASSERT_EQ(run.status, 0) << run.Describe();
        EXPECT_TRUE(host.WaitForLog("Request to stop from", i + 1)) << host.Log();

        const auto decoded = Decode(file);
        EXPECT_EQ(CheckPictures(decoded, 270, 586), "");
        EXPECT_EQ(decoded.pictures.size(), timed ? decoded.pictures.size() : 12u);
        const std::string json = pipeFormat ? run.err : run.out;
        EXPECT_EQ(LineCount(run.err), pipeFormat ? 1u : 0u) << run.Describe();
        EXPECT_NE(json.find("{\"frames\":" + std::to_string(decoded.pictures.size()) + ","),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find(timed ? "\"ended_by\":\"seconds\"" : "\"ended_by\":\"frames\""),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("\"width\":270,\"height\":586"), std::string::npos) << json;
        EXPECT_EQ(mirrax::test::ReadFile(file).rfind(magic, 0), 0u);
    }

    // A snapshot is the picture after a key-frame request: on a still screen only the
    // request brings one.
    ASSERT_TRUE(host.Control("still on"));
    const std::string png = Path("screen.png");
    const auto shot = mirrax::test::Run(Client(host, {"snapshot", "-o", png}), kExitWait);
    ASSERT_EQ(shot.status, 0) << shot.Describe();
    EXPECT_EQ(shot.out, "snapshot: 270x586 written to " + png + "\n");
    EXPECT_TRUE(host.WaitForLog("Request to refresh IDR frame from")) << host.Log();
    EXPECT_TRUE(host.WaitForLog("Request to stop from", std::size(cases) + 1));
    EXPECT_EQ(CheckPictures(Decode(png), 270, 586, 1, false), "");

    // On the still screen the client warns once that no frames come (which also tells
    // that the first picture has arrived); SIGTERM then ends the run with onEnd and a
    // finished MP4.
    ChildProcess client(Client(host, {"stream", "-o", Path("signalled.mp4"), "--json"}));
    ASSERT_TRUE(client.WaitForLine(Stream::kStderr, "no frames for 5 s", 12s))
        << client.Output(Stream::kStderr);
    ASSERT_EQ(client.Stop(SIGTERM, kExitWait), 0) << client.Output(Stream::kStderr);
    EXPECT_TRUE(host.WaitForLog("Request to stop from", std::size(cases) + 2)) << host.Log();
    const auto decoded = Decode(Path("signalled.mp4"));
    EXPECT_EQ(CheckPictures(decoded, 270, 586), "");
    const std::string json = client.Output(Stream::kStdout);
    EXPECT_NE(json.find("{\"frames\":" + std::to_string(decoded.pictures.size()) + ","),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ended_by\":\"interrupt\""), std::string::npos) << json;
    // The warning says what to do about either cause, once.
    EXPECT_EQ(client.CountLines(Stream::kStderr, "restart the host"), 1u);
    EXPECT_EQ(client.CountLines(Stream::kStderr, "mirrax_client idr"), 1u);
    ASSERT_TRUE(host.Control("still off"));

    // The unary commands, without a stream and with one.
    auto run = mirrax::test::Run(Client(host, {"end"}), kExitWait);
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_EQ(run.out, "frames: 0\n");
    run = mirrax::test::Run(Client(host, {"idr"}), kExitWait);
    EXPECT_EQ(run.status, 1) << run.Describe();
    EXPECT_EQ(run.err.rfind("mirrax_client: error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("no stream is running on the server"), std::string::npos) << run.err;
    EXPECT_EQ(LineCount(run.err), 1u);

    mirrax::test::StreamCall stream(host.Target());
    ASSERT_TRUE(stream.WaitForFrames(2, 10s));
    run = mirrax::test::Run(Client(host, {"idr"}), kExitWait);
    EXPECT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.out.find("result 0"), std::string::npos) << run.Describe();
    EXPECT_TRUE(stream.End().has_value());
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_EQ(host.LogCount("Server context has cancelled."), 0u) << host.Log();
}

// Refused before any call: the host is never contacted, so no host runs here. A file
// that cannot be written is named (the address is not: nothing was called).
TEST(ClientRun, FailsBeforeAnyCall) {
    const std::string port = std::to_string(mirrax::test::FreeLoopbackPort());
    const std::string address = "127.0.0.1:" + port;
    const std::string missing = Path("missing-dir/x");
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{"stream", "-o", Path("x.h264")}, 1, address},
        {{"stream", "-o", missing + ".h264"}, 1, missing + ".h264"},
        {{"stream", "-o", missing + ".mp4"}, 1, missing + ".mp4"},
        {{"snapshot", "-o", missing + ".png"}, 1, missing + ".png"},
        {{"stream", "-o", "x.h264", "--frames", "0"}, 2, "--help"},
        {{"stream", "-o", "rtmp://127.0.0.1/live"}, 2, "'rtmp://127.0.0.1/***'"},
    };
    for (const auto &[args, status, named] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> argv = {"-p", port};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = mirrax::test::Run(Program("mirrax_client", argv), 10s);
        EXPECT_EQ(run.status, status) << run.Describe();
        EXPECT_EQ(LineCount(run.err), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("mirrax_client: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
        if (named != address) {
            EXPECT_EQ(run.err.find(address), std::string::npos) << run.err;
        }
        EXPECT_TRUE(run.out.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(Path("x.h264")));
}

// Key frames only when asked for (and at the start): a file that decodes from its
// first packet on got there through the client's key-frame request. The screen at
// -scale 3 is 360x780.
const std::vector<std::string> kPublishHostOptions = {
    "-scale", "3", "-frameRate", "30", "-bitRate", "2000000", "-iFrameInterval", "60000"};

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
// SRT with 2 s of latency: a sender slowed down by a sanitizer or a loaded machine
// gets its losses sent again instead of dropped as too late.
const Protocol kSrt = {"received.ts", "srt://WHERE?latency=2000000&passphrase=SECRET",
                       "-probesize 32 -analyzeduration 0 -i "
                       "srt://WHERE?mode=listener&latency=2000000&passphrase=SECRET"};
const Protocol kRtmp = {"received.flv", "rtmp://WHERE/live/SECRET",
                        "-listen 1 -probesize 32 -analyzeduration 0 -i rtmp://WHERE/live/SECRET"};

std::string Where() { return "127.0.0.1:" + std::to_string(mirrax::test::FreeLoopbackPort()); }

// ffmpeg listening on `where`, copying what it receives into `file`, also pictures
// before the first key frame (which it would drop). Its progress goes to standard
// output, one "frame=N" line every 0.2 s.
std::unique_ptr<ChildProcess> StartReceiver(const Protocol &protocol, const std::string &where,
                                            const std::string &file) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner",  "-nostdin",
                                     "-loglevel",       "error",         "-progress",
                                     "pipe:1",          "-stats_period", "0.2"};
    std::istringstream listen(Protocol{"", protocol.listen, ""}.Url(where));
    for (std::string word; listen >> word;) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), {"-c", "copy", "-copyinkf", "-y", file});
    return std::make_unique<ChildProcess>(argv);
}

bool WaitForReceived(ChildProcess &receiver, int pictures) {
    for (size_t reports = 1;
         reports < 100 && receiver.WaitForCount(Stream::kStdout, "frame=", reports, 5s);
         ++reports) {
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

std::vector<std::string> Publisher(const HostProcess &host, const std::string &url) {
    return Client(host, {"stream", "-o", url, "--json"});
}

// A run to each protocol's receiver, which may come after the client starts (the
// client retries until it listens), and stops reading after 45 pictures: the client
// gives it up, and it then takes what its connection still held. The three runs go on
// at once, each from a host of its own, as giving a receiver up takes seconds. The RTSP
// run goes on to a new receiver, which gets pictures from the key frame the client asks
// for, and through a rotation: the session was announced with the old parameter sets,
// so the client announces a new one, which a third receiver takes.
TEST(ClientRun, PublishEachProtocolFromAKeyFrameOnAndFailuresEndWithOnEnd) {
    const Protocol *protocols[] = {&kRtsp, &kSrt, &kRtmp};
    std::vector<std::unique_ptr<HostProcess>> hosts;
    std::vector<std::unique_ptr<ChildProcess>> receivers, clients;
    std::vector<std::string> wheres, shown;
    for (const Protocol *protocol : protocols) {
        const std::string &where = wheres.emplace_back(Where());
        shown.push_back(protocol->Url(where, "***"));
        hosts.push_back(std::make_unique<HostProcess>(kPublishHostOptions));
        ASSERT_TRUE(hosts.back()->Ready()) << hosts.back()->Log();
        receivers.push_back(StartReceiver(*protocol, where, Path(protocol->file)));
        clients.push_back(
            std::make_unique<ChildProcess>(Publisher(*hosts.back(), protocol->Url(where))));
    }
    for (size_t i = 0; i < std::size(protocols); ++i) {
        ASSERT_TRUE(WaitForReceived(*receivers[i], 45)) << clients[i]->Output(Stream::kStderr);
        receivers[i]->Signal(SIGSTOP);
    }
    for (size_t i = 0; i < std::size(protocols); ++i) {
        SCOPED_TRACE(protocols[i]->url);
        ChildProcess &client = *clients[i];
        ASSERT_TRUE(client.WaitForLine(Stream::kStderr, "lost the connection to " + shown[i], 20s))
            << client.Output(Stream::kStderr);
        receivers[i]->Signal(SIGCONT);
        ASSERT_TRUE(receivers[i]->Wait(5s) || receivers[i]->Stop(SIGINT, kExitWait));
        if (i == 0) {
            receivers[0] = StartReceiver(kRtsp, wheres[0], Path("again.mkv"));
            ASSERT_TRUE(client.WaitForLine(Stream::kStderr, "reconnected to " + shown[0], 20s))
                << client.Output(Stream::kStderr);
            ASSERT_TRUE(WaitForReceived(*receivers[0], 10)) << client.Output(Stream::kStderr);
            ASSERT_TRUE(hosts[0]->Control("rotate")) << hosts[0]->Log();
            ASSERT_TRUE(receivers[0]->Wait(kExitWait).has_value())
                << "the first session did not end";
            receivers[0] = StartReceiver(kRtsp, wheres[0], Path("rotated.mkv"));
            ASSERT_TRUE(client.WaitForLine(Stream::kStderr, shown[0] + " at 780x360 again", 20s))
                << client.Output(Stream::kStderr);
            ASSERT_TRUE(WaitForReceived(*receivers[0], 10)) << client.Output(Stream::kStderr);
        }
        ASSERT_EQ(client.Stop(SIGINT, kExitWait), 0) << client.Output(Stream::kStderr);
        ASSERT_TRUE(receivers[i]->Wait(5s) || receivers[i]->Stop(SIGINT, kExitWait));
        EXPECT_TRUE(hosts[i]->WaitForLog("Request to stop from"));
        EXPECT_EQ(client.CountLines(Stream::kStderr, "lost the connection"), 1u)
            << client.Output(Stream::kStderr);
        EXPECT_EQ(client.Output(Stream::kStderr).find(kSecret), std::string::npos);
        if (protocols[i] != &kSrt) {
            EXPECT_EQ(CheckReceived(Path(protocols[i]->file), 360, 780), "");
        } else {
            // Over SRT, what the connection held when its receiver stopped reading comes
            // with gaps once the client gave it up: the 45 pictures before must be whole.
            auto decoded = mirrax::test::Decode(Path(kSrt.file));
            decoded.pictures.resize(std::min<size_t>(decoded.pictures.size(), 45));
            decoded.errors = 0;
            EXPECT_EQ(mirrax::test::CheckPictures(decoded, 360, 780, 45), "");
            EXPECT_TRUE(!decoded.pictures.empty() && decoded.pictures.front().keyFrame);
        }
        // The summary names the server and the size published last.
        const std::string out = client.Output(Stream::kStdout);
        EXPECT_NE(out.find("\"output\":\"" + shown[i] + "\""), std::string::npos) << out;
        EXPECT_NE(out.find(i > 0 ? "\"width\":360,\"height\":780" : "\"width\":780,\"height\":360"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(CheckReceived(Path("again.mkv"), 360, 780), "");
    EXPECT_EQ(CheckReceived(Path("rotated.mkv"), 780, 360), "");

    // Nothing published: an option the protocol refuses fails every attempt the same
    // way, so the client gives up at once; Ctrl-C ends the retries within a second (the
    // exit of a sanitizer build takes longer), also during a name lookup that never
    // returns. Each run still ends with onEnd.
    HostProcess &host = *hosts[0];
    const std::string where = Where();
    const std::string refused = "srt://" + where + "?mode=no";
    const auto once = mirrax::test::Run(Publisher(host, refused), kExitWait);
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(once.err.find("error: cannot publish to " + refused), std::string::npos) << once.err;
    EXPECT_EQ(once.err.find("cannot reach"), std::string::npos) << once.err;
    EXPECT_TRUE(host.WaitForLog("Request to stop from", 2)) << host.Log();

    // The lookup asks a name server of the test's own that never answers.
    const int nameServer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address{AF_INET, htons(53), {htonl(0x7f000099)}, {}};  // 127.0.0.153
    std::ofstream(Path("resolv.conf")) << "nameserver 127.0.0.153\noptions timeout:30 attempts:1\n";
    const bool canLookUp =
        bind(nameServer, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        mirrax::test::MountPrivate(Path("resolv.conf"), "/etc/resolv.conf", nullptr, MS_BIND)
            .empty();
    for (const bool lookup : {false, true}) {
#if defined(__SANITIZE_THREAD__)
        // glibc runs the lookups on a thread of its own that ThreadSanitizer's runtime
        // never sees start, and its allocator crashes there.
        if (lookup) {
            GTEST_SKIP() << "a name lookup cannot run in a ThreadSanitizer build";
        }
#endif
        if (lookup && !canLookUp) {
            GTEST_SKIP() << "Ctrl-C during a name lookup needs a name server of its own";
        }
        const std::string server = lookup ? "publish.invalid" : where;
        ChildProcess client(Publisher(host, kRtmp.Url(server, "k")));
        pollfd query{nameServer, POLLIN, 0};
        // After three failed attempts the client waits a second or more before the next.
        ASSERT_TRUE(lookup ? poll(&query, 1, 15000) == 1
                           : client.WaitForCount(Stream::kStderr, "cannot reach", 3))
            << client.Output(Stream::kStderr);
        const auto interrupted = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Stop(SIGINT, kExitWait), 1) << client.Output(Stream::kStderr);
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s * MIRRAX_SLOWDOWN);
        EXPECT_EQ(client.CountLines(Stream::kStderr,
                                    "error: nothing was published to " + kRtmp.Url(server, "***")),
                  1u)
            << client.Output(Stream::kStderr);
        EXPECT_TRUE(host.WaitForLog("Request to stop from", lookup ? 4 : 3)) << host.Log();
    }
    close(nameServer);
    EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
