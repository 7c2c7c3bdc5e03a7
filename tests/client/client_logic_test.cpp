// mirrax_client's logic without a host: options, statistics, timestamps, the summary,
// stream messages, media-server URLs and the live view's queue and header.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client_options.h"
#include "frame_message.h"
#include "mirrax.pb.h"
#include "monotonic_pts.h"
#include "publish_url.h"
#include "rpc_session.h"
#include "stream_stats.h"
#include "summary_format.h"
#include "support/test_folder.h"
#include "view_queue.h"
#include "view_server.h"

namespace {

using namespace mirrax::client;

// The parsed options as "SERVER COMMAND OUTPUT FORMAT [seconds S] [frames N]", the
// enums by their numbers, or "error: " and the message.
std::string Parsed(const std::vector<std::string> &args) {
    ClientOptions o;
    std::string error;
    if (!ParseClientOptions(args, &o, &error)) {
        return "error: " + error;
    }
    std::ostringstream out;
    out << o.server << " " << static_cast<int>(o.command) << " " << static_cast<int>(o.outputKind)
        << " " << static_cast<int>(o.pipeFormat);
    if (o.seconds) {
        out << " seconds " << *o.seconds;
    }
    if (o.frames) {
        out << " frames " << *o.frames;
    }
    if (o.command == Command::kView) {
        out << " listen " << o.listen << (o.requireToken ? " token" : "");
    }
    for (const NamedServer &device : o.devices) {
        out << " " << device.name << "=" << device.server;
    }
    return out.str();
}

// FILE in `args` as the path of the test's own file `name` that holds `text`.
std::vector<std::string> WithFile(std::vector<std::string> args, const std::string &name,
                                  const std::string &text) {
    static const mirrax::test::TestFolder folder("client_options");
    std::ofstream(folder.Path(name)) << text;
    std::replace(args.begin(), args.end(), std::string("FILE"), folder.Path(name));
    return args;
}

TEST(ClientOptions, OneRowPerRule) {
    // Commands: 1 stream, 2 idr, 3 end, 4 snapshot, 6 view; outputs: 1 raw, 2 mp4,
    // 3 stdout, 4 png; formats: 1 nut.
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"end"}, "127.0.0.1:5000 3 0 0"},
        {{"idr", "--server=localhost:7"}, "localhost:7 2 0 0"},
        {{"stream", "--frames", "30", "-o", "A.MP4", "--seconds", "2.5"},
         "127.0.0.1:5000 1 2 0 seconds 2.5 frames 30"},
        {{"stream", "-o", "-", "--format", "nut"}, "127.0.0.1:5000 1 3 1"},
        {{"snapshot", "-o", "s.png", "--timeout", "3"}, "127.0.0.1:5000 4 4 0"},
        {{"-p", "5000"}, "error: no command"},
        {{"idr", "end"}, "error: unexpected argument 'end'"},
        {{"end", "--fast"}, "error: --fast"},
        {{"stream", "-o"}, "error: -o needs a value"},
        {{"-p", "50x", "end"}, "error: bad port"},
        {{"--server", "localhost", "end"}, "error: HOST:PORT"},
        {{"stream", "--frames", "3"}, "error: -o"},
        {{"stream", "-o", "a.mkv"}, "error: a.mkv"},
        {{"stream", "-o", "-", "--seconds", "nan"}, "error: --seconds"},
        {{"snapshot", "-o", "a.png", "--frames", "2"}, "error: only for stream"},
        {{"snapshot", "-o", "a.h264"}, "error: .png"},
        {{"stream", "-o", "-", "--format", "mkv"}, "error: bad --format 'mkv'"},
        {{"stream", "-o", "a.mp4", "--format", "nut"}, "error: -o -"},
        {{"view"}, "127.0.0.1:5000 6 0 0 listen 127.0.0.1:8080"},
        {{"-p", "6001", "view", "--listen", "[::1]:0"}, "127.0.0.1:6001 6 0 0 listen [::1]:0"},
        // Off loopback the token is required.
        {{"view", "--listen=0.0.0.0:9000"}, "127.0.0.1:5000 6 0 0 listen 0.0.0.0:9000 token"},
        {{"view", "--require-token", "--token", "a-b.c_d~", "--allow-origin", "http://x:1"},
         "127.0.0.1:5000 6 0 0 listen 127.0.0.1:8080 token"},
        {{"view", "--allow-origin", "http://x.example/page"}, "error: "},
        {{"view", "--token", "a&b"}, "error: "},
        {{"view", "--listen", "127.0.0.1:65536"}, "error: "},
        {{"stream", "-o", "x.h264", "--listen", "127.0.0.1:1"}, "error: "},
        // Several devices: names pair with servers in order, or come from a file.
        {{"-p", "5001", "view", "--server", "h:5002", "--name", "a"},
         "127.0.0.1:5001 6 0 0 listen 127.0.0.1:8080 a=127.0.0.1:5001 h:5002=h:5002"},
        {WithFile({"view", "--servers", "FILE"}, "farm",
                  "# farm\n\na h:1\n  b\t[::1]:2  # spare\n"),
         "h:1 6 0 0 listen 127.0.0.1:8080 a=h:1 b=[::1]:2"},
        {{"stream", "-o", "-", "-p", "1", "-p", "2"}, "error: only for view"},
        {{"view", "--name", "a", "--name", "b"}, "error: more names (2)"},
        {{"view", "-p", "1", "-p", "2", "--name", "a", "--name", "a"}, "error: 'a' given twice"},
        {{"view", "-p", "1", "--server", "127.0.0.1:1"}, "error: 127.0.0.1:1 given twice"},
        {{"view", "--servers", "/nonexistent"},
         "error: cannot read --servers /nonexistent: No such"},
        {WithFile({"view", "--servers", "FILE"}, "bad", "a h:1\nb h:2 x\n"),
         "error: bad:2: expected NAME HOST:PORT"},
    };
    for (const auto &[args, expected] : cases) {
        const std::string parsed = Parsed(args);
        if (std::string_view(expected).starts_with("error: ")) {
            EXPECT_NE(parsed.find(expected + 7), std::string::npos) << parsed;
            EXPECT_EQ(parsed.rfind("error: ", 0), 0u) << parsed;
        } else {
            EXPECT_EQ(parsed, expected) << ::testing::PrintToString(args);
        }
    }
}

TEST(StreamStats, PercentilesAndCountsOfPicturesKeyFramesAndBytes) {
    EXPECT_EQ(Median({}), std::nullopt);
    EXPECT_EQ(Percentile({}, 99.0), std::nullopt);
    EXPECT_EQ(Median({40, 10, 30, 20}), 25.0);
    EXPECT_EQ(Percentile({40, 10, 30, 20}, 50.0), 20);  // nearest rank

    StreamStats stats;
    stats.Add(false, false, 30, 1000, 1001);  // codec data
    stats.Add(true, true, 500, 1000, 1012);
    stats.Add(true, false, 100, 1033, 1040);
    Summary summary;
    stats.FillSummary(&summary);
    EXPECT_EQ(summary.frames, 2u);
    EXPECT_EQ(summary.keyFrames, 1u);
    EXPECT_EQ(summary.bytes, 630u);
    EXPECT_EQ(summary.latencyMedianMs, 9.5);  // latencies 12 and 7
    EXPECT_EQ(summary.latencyP99Ms, 12);
}

TEST(MonotonicPts, StrictlyIncreasingFromZero) {
    const std::pair<std::vector<int64_t>, std::vector<int64_t>> cases[] = {
        {{1700000000000, 1700000000000, 1700000000000, 1700000000010}, {0, 1, 2, 10}},
        {{5000, 5040, 4990, 5041, 5100}, {0, 40, 41, 42, 100}},  // the clock steps back
    };
    for (const auto &[in, expected] : cases) {
        MonotonicPts pts;
        std::vector<int64_t> out;
        for (const int64_t ms : in) {
            out.push_back(pts.Next(ms));
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(SummaryFormat, JsonWithNullForUnknownsAndTheLine) {
    Summary summary;
    summary.frames = 3;
    summary.bytes = 1000;
    summary.seconds = 2.0;
    summary.endedBy = "frames";
    summary.output = "-";
    EXPECT_EQ(FormatSummaryJson(summary),
              "{\"frames\":3,\"key_frames\":0,\"bytes\":1000,\"seconds\":2.000,\"fps\":1.50,"
              "\"kbit_per_s\":4.0,\"latency_median_ms\":null,\"latency_p99_ms\":null,"
              "\"width\":null,\"height\":null,\"ended_by\":\"frames\",\"output\":\"-\"}");
    summary.latencyMedianMs = 12.5;
    summary.latencyP99Ms = 40;
    summary.width = 320;
    summary.height = 240;
    EXPECT_EQ(FormatSummaryLine(summary),
              "frames: 3 (key 0), bytes: 1000, 2.00 s, 1.5 fps, 4.0 kbit/s, send-to-arrival median "
              "12.5 ms p99 40 ms, size 320x240");
    EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
}

ReplyMessage Message(const std::string &data, std::optional<int64_t> len, int64_t flags) {
    ReplyMessage message;
    auto &payload = *message.mutable_payload();
    payload["data"].set_val_bytes(data);
    if (len) {
        payload["len"].set_val_int(*len);
    }
    payload["flags"].set_val_int(flags);
    payload["pts"].set_val_int(1700000000123);
    return message;
}

TEST(FrameMessage, ReadsTheKeysTellsKindsApartAndRejectsBadOnes) {
    std::string error;
    const auto codec =
        ParseFrameMessage(Message(std::string("\0\0\0\1gB", 6), 6, kFlagCodecData), &error);
    ASSERT_TRUE(codec) << error;
    EXPECT_EQ(codec->pts, 1700000000123);
    EXPECT_TRUE(codec->IsCodecData());
    EXPECT_FALSE(codec->IsPicture());
    EXPECT_TRUE(ParseFrameMessage(Message("abc", 3, kFlagSyncFrame), &error)->IsKeyFrame());
    // An empty end-of-stream buffer carries no picture.
    EXPECT_FALSE(ParseFrameMessage(Message("", 0, kFlagEos), &error)->IsPicture());
    // A flags word with bit 31 set arrives negative; its low bits still count.
    EXPECT_TRUE(
        ParseFrameMessage(Message("x", 1, -2147483648LL | kFlagSyncFrame), &error)->IsKeyFrame());

    EXPECT_FALSE(ParseFrameMessage(Message("abcd", 3, 0), &error));
    EXPECT_NE(error.find("\"len\" 3"), std::string::npos) << error;
    ReplyMessage noData;
    (*noData.mutable_payload())["len"].set_val_int(0);
    EXPECT_FALSE(ParseFrameMessage(noData, &error));
}

// The host cancels a call from a peer it does not admit: the user is told why.
TEST(ExplainFailedCall, ACancelledCallIsARefusal) {
    EXPECT_EQ(ExplainFailedCall("onStart", "127.0.0.2:5000", grpc::Status::CANCELLED),
              "the server refused the call (only 127.0.0.1 clients are admitted): onStart at "
              "127.0.0.2:5000 ended with status 1 (CANCELLED)");
    EXPECT_EQ(ExplainFailedCall("onEnd", "h:1", grpc::Status(grpc::StatusCode::INTERNAL, "boom")),
              "onEnd at h:1 failed with status 13 (INTERNAL): boom");
}

// Protocols: 0 RTSP, 1 SRT, 2 RTMP. The URL goes to libavformat unchanged; messages
// show it without its secrets, and a refusal says why.
TEST(PublishUrl, AcceptedOrRefusedWithTheReasonAndWithoutTheSecret) {
    const std::string secret = "SECRET0123";
    const std::string a1002(1002, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://user:secret@[::1]:8554/cam/1",
         "0 ::1 8554 /cam/1 rtsp://user:***@[::1]:8554/cam/1"},
        {"srt://127.0.0.1:9000?latency=20000&passphrase=secret0123&pbkeylen=16",
         "1 127.0.0.1 9000  srt://127.0.0.1:9000?latency=20000&passphrase=***&pbkeylen=16"},
        {"RTMP://127.0.0.1/live/key", "2 127.0.0.1 0 /live/key RTMP://127.0.0.1/live/***"},
        {"rtmp://user@127.0.0.1:1935/app/a/b?token=x",
         "2 127.0.0.1 1935 /app/a/b rtmp://user@127.0.0.1:1935/app/a/***"},
        {"http://u:" + secret + "@127.0.0.1:8080/live",
         "error: unknown output scheme 'http://' in 'http://u:***@127.0.0.1:8080/live'"},
        {"rtsp://:8554/live", "error: URL 'rtsp://:8554/live': no host"},
        {"rtsp://127.0.0.1:8554", "error: URL 'rtsp://127.0.0.1:8554': no path"},
        {"rtsp://127.0.0.1:70000/live", "error: bad port '70000'"},
        {"srt://127.0.0.1?passphrase=" + secret,
         "error: URL 'srt://127.0.0.1?passphrase=***': no port"},
        {"rtmp://127.0.0.1/live",
         "error: URL 'rtmp://127.0.0.1/***': no application and stream key"},
        // What libavformat would cut: the path (1,024 bytes with its query) and RTMP's
        // tcUrl, rtmp://HOST:PORT/APP (1,024).
        {"rtsp://127.0.0.1/" + std::string(1023, 'p'), "error: longer than the 1023 characters"},
        {"rtmp://127.0.0.1/" + a1002 + "/" + secret,
         "error: URL 'rtmp://127.0.0.1/" + a1002 + "/***': the application name makes the tcUrl"},
    };
    for (const auto &[text, expected] : cases) {
        std::string error;
        const auto url = ParsePublishUrl(text, &error);
        const std::string got = !url ? "error: " + error
                                     : std::to_string(static_cast<int>(url->protocol)) + " " +
                                           url->host + " " + std::to_string(url->port) + " " +
                                           url->path + " " + url->shown;
        if (expected.starts_with("error: ")) {
            EXPECT_NE(got.find(expected.substr(7)), std::string::npos) << got;
            EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
            EXPECT_EQ(got.find(secret), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, expected);
            EXPECT_EQ(url->url, text);
        }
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

TEST(ViewAddress, LoopbackIsTheLocalMachineOnly) {
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1", true},        {"127.9.8.7", true},        {"::1", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},         {"::", false},
        {"192.168.1.2", false},     {"::ffff:10.0.0.1", false}, {"nonsense", false}};
    for (const auto &[address, loopback] : cases) {
        EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
    }
}

TEST(ViewHeader, LittleEndianFieldsAtTheirOffsets) {
    const RelayBuffer buffer{"xyz", 0x0A, 1000};
    const auto header = EncodeViewHeader(buffer, -2.5);
    // f64 1000.0 is 0x408F400000000000, -2.5 is 0xC004000000000000.
    const std::array<uint8_t, kViewHeaderSize> expected{
        1,    24, 0, 0,                        // version, length, reserved
        0x0A, 0,  0, 0,                        // flags
        0,    0,  0, 0, 0, 0x40, 0x8F, 0x40,   // pts
        0,    0,  0, 0, 0, 0,    0x04, 0xC0};  // send time
    EXPECT_EQ(header, expected);
}

// Runs a script against one queue. Tokens: "C1", "C2" codec data, "K" key frame, "P"
// picture, "E" an empty end-of-stream buffer, "T" a text event, "-" the viewer takes
// one item, "W" the host went away (wait for a key frame). Each item is named by its
// token and position ("K@3"). Returns what the viewer took, the queue drained at the
// end, and after "/" the number of key-frame requests.
std::string Play(size_t limit, const std::string &script) {
    ViewerQueue queue(limit);
    std::shared_ptr<const RelayBuffer> codecData;
    std::string taken;
    int requests = 0;
    auto take = [&] {
        auto item = queue.Pop();
        if (item) {
            taken += (item->text ? *item->text : item->buffer->data) + " ";
        }
        return item.has_value();
    };
    std::istringstream tokens(script);
    std::string token;
    for (int position = 1; tokens >> token; ++position) {
        const std::string name = token + "@" + std::to_string(position);
        if (token == "-") {
            take();
        } else if (token == "W") {
            queue.WaitForKeyFrame();
        } else if (token == "T") {
            queue.OfferText(std::make_shared<const std::string>(name));
        } else {
            const int64_t flags = token[0] == 'C' ? 8 : token == "K" ? 2 : token == "E" ? 1 : 0;
            auto buffer = std::make_shared<const RelayBuffer>(
                RelayBuffer{token == "E" ? "" : name, flags, position});
            codecData = buffer->IsCodecData() ? buffer : codecData;
            requests += queue.Offer(buffer, codecData) ? 1 : 0;
        }
    }
    for (int i = 0; i < 100 && take(); ++i) {
    }
    return taken + "/ " + std::to_string(requests);
}

TEST(ViewerQueue, DeliversAndAsks) {
    const std::tuple<size_t, const char *, const char *> cases[] = {
        {8, "C1 P P K P", "C1@1 K@4 P@5 / 0"},  // starts at a key frame
        {8, "C1 K E P", "C1@1 K@2 P@4 / 0"},    // empty buffers are dropped
        // Full at P@4: the queue is dropped, the codec data queued again, and the
        // pictures up to the next key frame skipped.
        {3, "C1 K P P P K P", "C1@1 K@6 P@7 / 1"},
        {2, "C1 K C2 P P K", "C2@3 K@6 / 0"},  // codec data is never lost
        // A viewer that takes nothing asks once; after it took something it may ask again.
        {2, "C1 K P P K P P K P", "C1@1 / 1"},
        {2, "C1 K P - K P P", "C1@1 C1@1 / 2"},
        {3, "C1 K P K", "C1@1 K@4 / 0"},          // full at a key frame: no request
        {2, "C1 K T P P K", "T@3 C1@1 K@6 / 1"},  // text events survive a skip
        // The host went away: wait for the next run's key frame.
        {8, "C1 K P W P C2 P K", "C1@1 K@2 P@3 C2@6 K@8 / 0"},
    };
    for (const auto &[limit, script, expected] : cases) {
        EXPECT_EQ(Play(limit, script), expected) << script;
    }
}

}  // namespace
