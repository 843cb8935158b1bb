// The frame codec on the core's own frames, the transport's runs over a
// scripted server, and the IPC server's peer check and large frames.

#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <unistd.h>

#include "common/single_instance.h"
#include "core/bridge_test_util.h"
#include "core/ipc_frame.h"
#include "core/ipc_server.h"
#include "core/ipc_transport.h"
#include "core/protocol.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Eventually;
using testing::LogCapture;
using testing::ScriptedNative;

// Passes the length along with the data, so zero bytes survive. Frame headers are full of them: a
// payload of 5 bytes is announced by 05 00 00 00.
QByteArray bytesOf(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

TEST(IpcFrames, EncodeAndDecodeTheCoresFrames) {
  // The fixed seed gives the same payloads and the same cuts on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // 1 and kMaxFrameLength are the two ends of the permitted range, both included; the values just
  // outside it are refused in LengthsOutsideTheBoundStopTheReader.
  for (const qsizetype n : {qsizetype(1), qsizetype(5), qsizetype(65536), qsizetype(ipc::kMaxFrameLength)}) {
    std::string payload(static_cast<std::size_t>(n), '\0');
    // Keeps the low eight bits of each draw, so payloads hold zeros and bytes that are not UTF-8:
    // framing must not depend on the content.
    for (auto& c : payload) c = static_cast<char>(rng());
    const std::string core = core::EncodeFrame(payload);
    EXPECT_EQ(ipc::encodeFrame(bytesOf(payload)), bytesOf(core)) << n;

    // Our frames read by the core's reader, the core's by ours, in uneven pieces.
    std::vector<core::FrameReader::Item> theirs;
    core::FrameReader reader;
    const QByteArray ours = ipc::encodeFrame(bytesOf(payload));
    reader.Feed(std::string_view(ours.constData(), static_cast<std::size_t>(ours.size())), theirs);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].payload, payload);

    ipc::FrameDecoder decoder;
    QList<QByteArray> out;
    for (std::size_t at = 0; at < core.size();) {
      // A piece is 1 to 70000 bytes, capped at what is left so that the loop ends exactly on the
      // frame's end. A small draw splits the header: for the 5-byte payload the frame has 9 bytes,
      // and a first piece of 3 ends inside the length.
      const std::size_t piece = std::min<std::size_t>(core.size() - at, 1 + rng() % 70000);
      ASSERT_TRUE(decoder.feed(core.data() + at, static_cast<qsizetype>(piece), out));
      at += piece;
    }
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], bytesOf(payload));
    // Nothing may stay buffered after a complete frame, or the next one would be read from the
    // wrong place.
    EXPECT_EQ(decoder.pending(), 0);
  }
}

// Messages decode as the full reader reads them, whichever way they take:
// the core's own replies and events, and every shape the short way leaves
// to the full reader (escapes, other keys, repeats, odd codes, bad JSON).
TEST(IpcFrames, MessagesDecodeAsTheFullReaderReadsThem) {
  // The reference reader. The expected outcome of a case is computed here rather than written into
  // the table, so a new case needs just its text. A parse failure and a refusal by fromJson both
  // become nullopt.
  const auto full = [](const std::string& text) -> std::optional<ActionResult> {
    try {
      return ActionResult::fromJson(parseJson(text));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::vector<std::string> cases = {
      core::Encode(core::ActionResult{"getIsInit#1766045000000000abcdefgh", "getIsInit", true, 0}),
      core::Encode(core::ActionResult{"7", "getProxies", core::Json{{"all", {"a", "b"}}, {"x", {{"y", "}]\"["}}}}, 0}),
      core::Encode(core::ActionResult{"8", "validateConfig", "line 3: bad \"key\" 配置", -1}),
      core::Encode(core::Event(core::kMessageLog, "between")),
      R"( { "method" : "getIsInit" , "data" : null , "id" : "a" , "code" : 0 } )",
      R"({"method":"getIsInit"})",
      R"({"method":"getIsInit","data":[1,{"a":[]}],"code":-1})",
      R"({"id":"a\u0062","method":"getIsInit","data":1,"code":0})",
      R"({"id":"é","method":"getIsInit","data":1,"code":0})",
      R"({"id":"a","method":"getIsInit","data":1,"code":0,"extra":2})",
      R"({"id":"a","id":"b","method":"getIsInit","data":1})",
      R"({"id":"a","method":"getIsInit","data":1,"code":2})",
      R"({"id":"a","method":"getIsInit","data":1,"code":0.0})",
      R"({"id":null,"method":"getIsInit","data":1})",
      R"({"id":"a","method":"noSuchMethod","data":1})",
      R"({"id":"a","method":"getIsInit","data":tru})",
      R"({"id":"a","method":"getIsInit","data":"\xff"})",
      R"({"id":"a","method":"getIsInit","data":{"a":1})",
      R"({"id":"a","method":"getIsInit","data":1,})",
      R"({"id":"a","method":"getIsInit","data":1} x)",
      R"({"id":"a","data":1})",
      R"({})",
      R"([1])",
  };
  // A real lead byte of a two-byte character, followed by the closing quote. It has to be joined
  // on from an ordinary literal: inside the raw strings above, \xff stays four characters, which
  // is an unknown JSON escape and not a byte.
  cases.push_back(std::string(R"({"id":"a","method":"getIsInit","data":")") + "\xc3" + "\"}");
  for (const std::string& text : cases) {
    const CoreMessage m = decodeCoreMessage(text.data(), qsizetype(text.size()));
    const std::optional<ActionResult> want = full(text);
    EXPECT_EQ(m.result.has_value(), want.has_value()) << text;
    // A mismatch was already reported by the line before; this guard keeps the comparison from
    // dereferencing an empty optional, and the loop goes on to the next case.
    if (m.result && want) {
      EXPECT_EQ(*m.result, *want) << text;
      EXPECT_EQ(m.result->data.isNull(), want->data.isNull()) << text;
    }
    // A message carries a result or an error text: the error must be empty exactly when the full
    // reader accepts the text.
    EXPECT_EQ(m.error.isEmpty(), want.has_value()) << text;
  }
}

// Parts of a long reply decode as the full reader reads them: the core's
// own parts (escapes, characters of two to four bytes), and every shape the
// short way leaves to the full reader.
TEST(IpcFrames, PartsDecodeAsTheFullReaderReadsThem) {
  struct Want {
    std::string id, method, piece;
    qint64 index = 0, count = 0;
  };
  // at() throws on a missing key and get<std::string>() on a value of another type, so both end as
  // nullopt. Nothing here judges the range of the numbers: a count of -2 or 1234567890 is
  // accepted, and the decoder has to pass it on as well.
  const auto full = [](const std::string& text) -> std::optional<Want> {
    try {
      const Json j = parseJson(text);
      Want w;
      w.id = j.at("id").get<std::string>();
      w.method = j.at("method").get<std::string>();
      w.piece = j.at("data").get<std::string>();
      w.index = j.at("part").get<qint64>();
      w.count = j.at("parts").get<qint64>();
      // get<qint64>() converts a floating-point number without complaint, so 2.0 would pass as 2;
      // this check refuses it.
      if (!j.at("part").is_number_integer() || !j.at("parts").is_number_integer()) return std::nullopt;
      return w;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // Drops the four length bytes, because decodeCoreMessage takes the payload of a frame and not
  // the frame.
  const auto frame = [](std::string_view piece, std::size_t index, std::size_t count) {
    return core::EncodeReplyPart("7", "getProxies", piece, index, count).substr(4);
  };
  std::string dense;
  // Each round is 23 bytes, 4600 in all, and mixes what an encoder must escape (quote, backslash,
  // control characters) with characters of two, three and four bytes, so that escaped and plain
  // stretches alternate closely.
  for (int i = 0; i < 200; ++i) dense += "{\"a\\b\":\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\x01\x1f\t\n\"}";
  std::vector<std::string> cases = {
      frame("{\"proxies\":{\"a\":1}", 0, 3),
      frame(dense, 1, 3),
      frame("", 2, 3),
      R"({"id":"7","method":"getProxies","data":"\/\b\f\n\r\t\u00e9\u20ac\u0041","code":0,"part":0,"parts":2})",
      R"({"id":"7","method":"getProxies","data":"\ud834\udd1e","code":0,"part":0,"parts":2})",
      R"({"id":"7","method":"getProxies","data":"\ud800","code":0,"part":0,"parts":2})",
      R"({"id":"7","method":"getProxies","data":"\u00G0","code":0,"part":0,"parts":2})",
      R"({"id":"7","method":"getProxies","data":"\x","code":0,"part":0,"parts":2})",
      R"({ "id":"7","method":"getProxies","data":"a","code":0,"part":0,"parts":2})",
      R"({"method":"getProxies","id":"7","data":"a","code":0,"part":0,"parts":2})",
      R"({"id":"7","method":"getProxies","data":"a","code":0,"part":01,"parts":2})",
      R"({"id":"7","method":"getProxies","data":"a","code":0,"part":0,"parts":-2})",
      R"({"id":"7","method":"getProxies","data":"a","code":0,"part":0,"parts":2.0})",
      R"({"id":"7","method":"getProxies","data":"a","code":0,"part":0,"parts":1234567890})",
      R"({"id":"7","method":"getProxies","data":"a","code":0,"part":0,"parts":2} )",
      R"({"id":"7","method":"getProxies","data":"a","code":0,"part":0,"parts":2)",
      R"({"id":"7","method":"getProxies","data":"a,"code":0,"part":0,"parts":2})",
      R"({"id":"\u0037","method":"getProxies","data":"a","code":0,"part":0,"parts":2})",
  };
  // In order: a byte UTF-8 does not use, an overlong form, an encoded surrogate, a value above
  // U+10FFFF, a three-byte character cut after two, a bare control character, and 0x7f. JSON
  // permits the last one unescaped, so that case must decode while the others must fail.
  for (const char* raw : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x01", "\x7f"})
    cases.push_back(std::string(R"({"id":"7","method":"getProxies","data":"x)") + raw +
                    R"(y","code":0,"part":0,"parts":2})");
  for (const std::string& text : cases) {
    const CoreMessage m = decodeCoreMessage(text.data(), qsizetype(text.size()));
    const std::optional<Want> want = full(text);
    // Stops the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(m.part.has_value(), want.has_value()) << text;
    if (!want) {
      // Being no part is not enough: a refused text must also say why, or it would be lost without
      // a trace.
      EXPECT_FALSE(m.error.isEmpty()) << text;
      continue;
    }
    EXPECT_EQ(m.part->id.toStdString(), want->id) << text;
    EXPECT_EQ(m.part->method, want->method) << text;
    EXPECT_EQ(m.part->piece, want->piece) << text;
    EXPECT_EQ(m.part->index, want->index) << text;
    EXPECT_EQ(m.part->count, want->count) << text;
  }
}

// Tries zero, one above the bound and the largest 32-bit value. The header is built low byte
// first, the order in which the decoder reads the length.
TEST(IpcFrames, LengthsOutsideTheBoundStopTheReader) {
  for (const quint32 n : {0u, ipc::kMaxFrameLength + 1, 0xffffffffu}) {
    const char header[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    ipc::FrameDecoder decoder;
    QList<QByteArray> out;
    // The four header bytes alone are enough for the refusal; the decoder does not wait for a
    // payload of the announced size.
    EXPECT_FALSE(decoder.feed(header, 4, out));
    // Both sides word the error alike, with the same number in it, so the core's own text serves
    // as the expectation.
    EXPECT_EQ(decoder.error(), QString::fromStdString(core::InvalidFrameLength(n).text()));
    EXPECT_TRUE(out.isEmpty());
    // These five bytes are a well-formed frame holding "x". It is still refused, because after a
    // bad length the decoder can't know where the next frame starts.
    EXPECT_FALSE(decoder.feed("\x01\x00\x00\x00x", 5, out));  // nothing more is read
  }
}

// Drives the transport without a socket: frames are handed to onFrame directly or played through
// the handlers that init() gave to the scripted server, and time moves when a test advances the
// clock.
class TransportTest : public ::testing::Test {
 protected:
  // The transport keeps references to the clock and the native server, so both are declared before
  // it: they are built earlier and destroyed later.
  ManualScheduler clock;
  ScriptedNative native;
  IpcCoreTransport transport{QStringLiteral("/run/test.sock"), native, clock};
  QList<QByteArray> data;
  int disconnects = 0;

  void SetUp() override {
    transport.setDataListener([this](const QByteArray& p) { data.append(p); });
    transport.setOnDisconnected([this] { ++disconnects; });
  }
};

TEST_F(TransportTest, DataFramesAndTheEmptyFrame) {
  Await(transport.init());
  // Read after init(), which raises the number; a frame passed with an older one would be dropped.
  const quint64 g = transport.generation();
  // Without a kind byte there is nothing to dispatch on, so this one is dropped. The next has the
  // data kind and no payload, and it does reach the listener; hence two entries from three frames.
  transport.onFrame(g, QByteArray());
  transport.onFrame(g, QByteArray(1, char(3)));
  transport.onFrame(g, ipc::kindFrame(ipc::FrameKind::data, "{\"id\":\"x\"}"));
  ASSERT_EQ(data.size(), 2);
  EXPECT_TRUE(data[0].sliced(1).isEmpty());
  EXPECT_EQ(data[1].sliced(1), "{\"id\":\"x\"}");

  LogCapture logs;
  // No kind has the number 9: the frame is logged with that number and goes no further.
  transport.onFrame(g, QByteArray(1, char(9)));
  transport.onFrame(g, ipc::kindFrame(ipc::FrameKind::error, "bad thing"));
  EXPECT_TRUE(logs.has("IPC unknown frame type: 9"));
  EXPECT_TRUE(logs.has("IPC error: bad thing"));
}

TEST_F(TransportTest, ConnectionComesAndGoes) {
  Await(transport.init());
  const quint64 g = transport.generation();
  EXPECT_FALSE(transport.isConnected());
  transport.onFrame(g, ipc::kindFrame(ipc::FrameKind::ready));  // a second ready changes nothing
  transport.onFrame(g, ipc::kindFrame(ipc::FrameKind::connected));
  EXPECT_TRUE(transport.isConnected());
  // The disconnect replaces the completed signal with a fresh one, which is what the waiter below
  // then waits on.
  transport.onFrame(g, ipc::kindFrame(ipc::FrameKind::disconnected));
  EXPECT_FALSE(transport.isConnected());
  EXPECT_EQ(disconnects, 1);
  // Someone waiting now is woken by the next connection.
  bool woke = false;
  // The coroutine gets its references as parameters, which are kept in its frame; captures would
  // live in the lambda object instead.
  auto waiter = [](IpcCoreTransport& t, bool& woke) -> QCoro::Task<void> {
    // A copy shares its state with the transport's own signal, so completing the member wakes the
    // holder of the copy.
    const Signal s = t.connectedCompleter();
    co_await s;
    woke = true;
  };
  // The task runs at once up to its co_await, so the waiter is already suspended when the
  // connected frame comes; it is resumed inside onFrame, without a turn of the event loop.
  auto task = waiter(transport, woke);
  transport.onFrame(g, ipc::kindFrame(ipc::FrameKind::connected));
  EXPECT_TRUE(woke);
}

TEST_F(TransportTest, AnEarlierRunsLateFramesAreIgnored) {
  Await(transport.init());
  Await(transport.init());  // stops the first server, starts again on the same path
  ASSERT_EQ(native.runs.size(), 2u);
  EXPECT_EQ(native.runs[1].path, native.runs[0].path);
  // The first init() had nothing to stop, so two starts make one stop.
  EXPECT_EQ(native.stops, 1);
  // Run 0 of the script was started with generation 1, and the second init() raised the number to
  // 2. Frames played through the first run's handler still carry 1 and are dropped.
  native.play(0, ipc::kindFrame(ipc::FrameKind::connected));
  native.play(0, ipc::kindFrame(ipc::FrameKind::data, "late"));
  native.play(0, ipc::kindFrame(ipc::FrameKind::disconnected));
  EXPECT_FALSE(transport.isConnected());
  EXPECT_TRUE(data.isEmpty());
  EXPECT_EQ(disconnects, 0);
  native.play(1, ipc::kindFrame(ipc::FrameKind::connected));
  EXPECT_TRUE(transport.isConnected());
}

TEST_F(TransportTest, NoReadyWithinFiveSeconds) {
  native.autoReady = false;
  LogCapture logs;
  bool failed = false;
  // init() can't finish until the clock moves, so it is started here without being awaited, and
  // its exception is caught inside the coroutine.
  auto run = [](IpcCoreTransport& t, bool& failed) -> QCoro::Task<void> {
    try {
      co_await t.init();
    } catch (const AppError&) {
      failed = true;
    }
  };
  auto task = run(transport, failed);
  // The two steps pin the limit: still waiting at 4999 ms, failed at 5000.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(failed);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(logs.has("Failed to start IPC server: TimeoutException"));
  EXPECT_EQ(native.stops, 1);
  // The failed run's frames fall silent.
  native.play(0, ipc::kindFrame(ipc::FrameKind::connected));
  // The timeout raised the generation from 1 to 2 when it stopped the server, so the handler of
  // run 1 no longer gets through.
  EXPECT_FALSE(transport.isConnected());
}

// ---- the server itself -------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  // Declared before the server, and so removed after the server has been destroyed.
  QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/ipc-XXXXXX")};
  QString path;
  IpcServer server;
  QList<QByteArray> frames;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    path = dir.filePath(QStringLiteral("s.sock"));
    // The empty last argument means no message sink: payloads arrive undecoded, as data frames.
    // The ready frame is awaited and taken out, so each test begins with an empty list and a
    // listening server.
    server.restartIpcServer(path, [this](const QByteArray& f) { frames.append(f); }, [](const QString&) {}, {});
    ASSERT_TRUE(Eventually([&] { return !frames.isEmpty(); }));
    ASSERT_EQ(frames.takeFirst(), ipc::kindFrame(ipc::FrameKind::ready));
  }
  // Looks through everything received since the list was last cleared. To wait for a second frame
  // of the same kind, clear the list first, or the old one satisfies the wait.
  bool has(ipc::FrameKind k) const {
    for (const auto& f : frames)
      if (!f.isEmpty() && f.at(0) == char(k)) return true;
    return false;
  }
};

TEST_F(ServerTest, SixteenMebibyteFramesBothWays) {
  // The test is its own client, so the server is told to await this very process.
  server.expectPeer(::getpid());
  QLocalSocket client;
  client.connectToServer(path);
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::connected); }));
  QByteArray big(ipc::kMaxFrameLength, 'x');
  // A first byte unlike the rest makes a payload shifted by a byte show up in the comparison.
  big[0] = '{';
  client.write(ipc::encodeFrame(big));
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::data); }, 20000));
  EXPECT_EQ(frames.last(), ipc::kindFrame(ipc::FrameKind::data, big));

  // The socket takes a part of the large one at once; the small one waits behind the rest.
  ASSERT_EQ(server.sendIpcMessage(big), QString());
  ASSERT_EQ(server.sendIpcMessage("after"), QString());
  ipc::FrameDecoder decoder;
  QList<QByteArray> got;
  // Each poll feeds whatever has arrived; the decoder keeps an unfinished frame between polls, so
  // the large reply may come in any number of chunks.
  ASSERT_TRUE(Eventually(
      [&] {
        const QByteArray chunk = client.readAll();
        decoder.feed(chunk.constData(), chunk.size(), got);
        return got.size() == 2;
      },
      20000));
  EXPECT_EQ(got[0], big);
  EXPECT_EQ(got[1], "after");
  // The client is still connected, so these two refusals are about the length: one byte above the
  // bound, and zero.
  EXPECT_FALSE(server.sendIpcMessage(QByteArray(ipc::kMaxFrameLength + 1, 'x')).isEmpty());
  EXPECT_FALSE(server.sendIpcMessage(QByteArray()).isEmpty());
}

TEST_F(ServerTest, MessagesComeDecodedInTheirPlaceAmongTheFrames) {
  // A server with a message sink decodes what it reads: the event loop the
  // short frames, the connection's thread the long ones (here twice, the
  // reading handed back and forth); the sequence the event loop sees is the
  // order of the bytes, whatever each took to decode.
  QStringList seen;
  QList<CoreMessage> messages;
  // Replaces the server from SetUp on the same path. The fixture's list gets nothing more from
  // here on; both callbacks write to one sequence, which makes their relative order visible.
  server.restartIpcServer(
      path,
      [&](const QByteArray& f) {
        seen << QStringLiteral("frame %1").arg(int(f.at(0)));
        // Asks from inside the handler, so that "client 0" proves the server had already let go of
        // the client when it reported the disconnect.
        if (f.at(0) == char(ipc::FrameKind::disconnected)) seen << QStringLiteral("client %1").arg(server.hasClient());
      },
      [](const QString&) {},
      [&](CoreMessage&& m) {
        // A message with the id "" is noted as "message " with nothing after it, one without any
        // id as "message -", and a text that could not be decoded as "bad".
        seen << (m.result ? QStringLiteral("message ") + m.result->id.value_or(QStringLiteral("-")) : QStringLiteral("bad"));
        messages.append(std::move(m));
      });
  ASSERT_TRUE(Eventually([&] { return seen.contains(QStringLiteral("frame 0")); }));
  server.expectPeer(::getpid());
  QLocalSocket client;
  client.connectToServer(path);
  Json big = Json::array();
  // The array comes to about 1.3 MB of JSON, long enough to be decoded away from the event loop.
  for (int i = 0; i < 100'000; ++i) big.push_back("node-" + std::to_string(i));
  const auto reply = [](const std::string& id, const Json& data) {
    return ipc::encodeFrame(QByteArray::fromStdString(Json{{"id", id}, {"method", "getProxies"}, {"data", data}, {"code", 0}}.dump()));
  };
  // Seven frames in one write, so short and long ones lie side by side in the stream. The broken
  // JSON sits in a well-formed frame: it costs that one message, and "c" after it is read as
  // usual.
  const QByteArray bytes = reply("a", 1) + reply("b", big) + reply("", Json{{"type", "log"}, {"data", "x"}}) +
                     ipc::encodeFrame("{not json") + reply("c", 3) + reply("d", big) + reply("e", 5);
  client.write(bytes);
  ASSERT_TRUE(Eventually([&] { return messages.size() == 7; }, 20000)) << seen.join(", ").toStdString();
  client.disconnectFromServer();
  ASSERT_TRUE(Eventually([&] { return seen.contains(QStringLiteral("client 0")); }));
  EXPECT_EQ(seen, (QStringList{"frame 0", "frame 1", "message a", "message b", "message ", "bad", "message c",
                               "message d", "message e", "frame 2", "client 0"}));
  EXPECT_EQ(messages[1].result->data.get(), big);
  EXPECT_EQ(messages[1].result->method, ActionMethod::getProxies);
  EXPECT_TRUE(messages[2].result->isEvent());
  EXPECT_FALSE(messages[3].error.isEmpty());
  EXPECT_EQ(server.sendIpcMessage("late"), "no client is connected");
}

// A reply longer than a frame, cut by the core's own encoder, comes off the
// socket as one message, with the frames sent between its parts in their
// places. Its text is dense with quotes and characters of two and four
// bytes, so that cuts and escapes meet.
TEST_F(ServerTest, ALongReplyComesWholeFromItsParts) {
  QList<CoreMessage> messages;
  server.restartIpcServer(
      path, [](const QByteArray&) {}, [](const QString&) {}, [&](CoreMessage&& m) { messages.append(std::move(m)); });
  server.expectPeer(::getpid());
  QLocalSocket client;
  client.connectToServer(path);
  // A round is 8 bytes and grows to 10 in JSON, where the quote and the backslash each gain an
  // escape. The 20 MiB of text thus become about 25 MiB of payload.
  std::string text;
  while (text.size() < 20u << 20) text += "\"\xc3\xa9\\\xf0\x9d\x84\x9e";
  const std::string payload =
      core::Encode(core::ActionResult{"7", "getConfig", core::Json{{"text", text}, {"n", 1}}, 0});
  // The cuts are end offsets into the payload. With cuts 10 and 25, the loop below sends bytes 0
  // to 9 as part 0 and 10 to 24 as part 1; its step sets the next start to the end just used
  // before it moves on.
  const std::vector<std::size_t> cuts = core::CutReply(payload, "7", "getConfig");
  ASSERT_GE(cuts.size(), 2u);
  QByteArray bytes;
  for (std::size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++]) {
    const std::string frame = core::EncodeReplyPart("7", "getConfig", std::string_view(payload).substr(from, cuts[i] - from), i,
                                                    cuts.size());
    // A piece is escaped once more when it is put into its frame and grows by that, so the bound
    // has to hold for the encoded part. The 4 is the length header.
    ASSERT_LE(frame.size(), 4 + std::size_t(ipc::kMaxFrameLength));
    bytes += bytesOf(frame);
    // Goes between the first and second parts. It is expected as messages[0], ahead of the reply,
    // since the reply is complete only with its last part.
    if (i == 0) bytes += bytesOf(core::EncodeFrame(core::Encode(core::Event(core::kMessageLog, "between"))));
  }
  bytes += bytesOf(core::EncodeFrame(core::Encode(core::ActionResult{"8", "getIsInit", true, 0})));
  client.write(bytes);
  // Only a guard against a hang: nothing in the app bounds how long a reply
  // takes to decode. In an address-sanitizer debug build the decode of these
  // 25 MB of escapes is most of the test's 25 s at load 30, and it outlasted
  // a 30 s wait with the whole suite running beside it (load 50).
  ASSERT_TRUE(Eventually([&] { return messages.size() == 3; }, 120000));
  ASSERT_TRUE(messages[0].result && messages[1].result && messages[2].result);
  EXPECT_TRUE(messages[0].result->isEvent());
  EXPECT_EQ(messages[1].result->id, std::optional<QString>("7"));
  EXPECT_EQ(messages[1].result->method, ActionMethod::getConfig);
  // A missing key yields the empty default, so it shows as a failed comparison and not as an
  // exception.
  EXPECT_EQ(messages[1].result->data.get().value("text", std::string()), text);
  EXPECT_EQ(messages[2].result->id, std::optional<QString>("8"));
}

// Parts that cannot make a reply answer the reply's caller with an error
// at once (not at its time limit), and later replies are read as usual.
TEST(ReplyPartsTest, PartsOutOfTurnEndTheirReplyWithAnError) {
  const auto part = [](const char* id, qint64 i, qint64 n, std::string piece) {
    CoreMessage m;
    m.part = ReplyPart{QString::fromLatin1(id), "getProxies", std::move(piece), i, n};
    return m;
  };
  const auto whole = [](const char* id) {
    return core::Encode(core::ActionResult{id, "getProxies", core::Json{{"all", {"G"}}}, 0});
  };
  const std::string a = whole("a");
  // Neither half has to be JSON by itself; the text is read once it has been joined.
  const std::string half1 = a.substr(0, a.size() / 2), half2 = a.substr(a.size() / 2);
  struct Case {
    const char* what;
    std::vector<CoreMessage> in;
    QStringList out;  // "ok <id>" or "error <id>" for each message in order
  };
  std::vector<Case> cases;
  cases.push_back({"in turn", {}, {"ok a"}});
  cases.back().in.push_back(part("a", 0, 2, half1));
  cases.back().in.push_back(part("a", 1, 2, half2));
  // Part 1 has no part 0 before it, so "a" fails at once. Part 2 of the same reply adds no second
  // error, and a new part 0 starts the id afresh.
  cases.push_back({"no first part, then a whole one", {}, {"error a", "ok a"}});
  cases.back().in.push_back(part("a", 1, 3, half1));
  cases.back().in.push_back(part("a", 2, 3, half2));  // the rest of the dropped reply, unread
  cases.back().in.push_back(part("a", 0, 2, half1));
  cases.back().in.push_back(part("a", 1, 2, half2));
  // The index jumps from 0 to 2, which gives one error, although the announced part 1 could still
  // come.
  cases.push_back({"a part skipped", {}, {"error a"}});
  cases.back().in.push_back(part("a", 0, 3, half1));
  cases.back().in.push_back(part("a", 2, 3, half2));
  // A count must be at least 2 and at most kMaxParts. Both are judged on the first part, even
  // where, as with "a", that part holds the entire reply.
  cases.push_back({"one part, or too many", {}, {"error a", "error b"}});
  cases.back().in.push_back(part("a", 0, 1, a));
  cases.back().in.push_back(part("b", 0, ReplyParts::kMaxParts + 1, half1));
  // Replies are joined one at a time: the start of "b" ends the open "a" with an error, and "b" is
  // then completed normally.
  cases.push_back({"another reply begins", {}, {"error a", "ok b"}});
  const std::string b = whole("b");
  cases.back().in.push_back(part("a", 0, 2, half1));
  cases.back().in.push_back(part("b", 0, 2, b.substr(0, 5)));
  cases.back().in.push_back(part("b", 1, 2, b.substr(5)));
  // The parts are labelled "b" while the joined text says "a". The error goes to "b", the id under
  // which the parts came.
  cases.push_back({"joined text of another id", {}, {"error b"}});
  cases.back().in.push_back(part("b", 0, 2, half1));
  cases.back().in.push_back(part("b", 1, 2, half2));
  // Index and count are in order here; the same half twice fails at the parsing of the joined
  // text.
  cases.push_back({"joined text that is no JSON", {}, {"error a"}});
  cases.back().in.push_back(part("a", 0, 2, half1));
  cases.back().in.push_back(part("a", 1, 2, half1));
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyParts parts;
    std::vector<CoreMessage> out;
    // One call may add no message, one or more: "in turn" makes two calls and gets one message, at
    // the second.
    for (CoreMessage& m : c.in) parts.take(std::move(m), out);
    QStringList got;
    for (const CoreMessage& m : out) {
      // A failed reply is a result with an error code and its id, not a bare error text, so it can
      // be matched to the caller.
      ASSERT_TRUE(m.result) << m.error.toStdString();
      got << (m.result->code == ResultType::error ? QStringLiteral("error ") : QStringLiteral("ok ")) +
                 m.result->id.value_or(QString());
      if (m.result->code == ResultType::success) {
        EXPECT_EQ(m.result->data.get().value("all", core::Json()), core::Json{"G"});
      }
    }
    EXPECT_EQ(got, c.out);
    // Whether a case ends in a reply or an error, no half-joined reply may be left behind.
    EXPECT_FALSE(parts.joining());
  }
}

TEST_F(ServerTest, ABadLengthEndsTheConnection) {
  server.expectPeer(::getpid());
  QLocalSocket client;
  client.connectToServer(path);
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::connected); }));
  // The length is given because the literal begins with a zero byte and would otherwise count as
  // empty.
  client.write(QByteArray("\x00\x00\x00\x00", 4));
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::disconnected); }));
  // Checked without waiting, so the error frame must come no later than the disconnected one.
  EXPECT_TRUE(has(ipc::FrameKind::error));
}

TEST_F(ServerTest, OnlyTheAwaitedProcessIsTaken) {
  // socat is another process of this user: it connects first and is refused,
  // then the awaited one is taken, then nobody else.
  QProcess impostor;
  // With -u, socat copies from the socket to its output and exits when the server closes the
  // connection. The test needs socat to be installed.
  impostor.start(QStringLiteral("socat"), {QStringLiteral("-u"), QStringLiteral("UNIX-CONNECT:") + path,
                                           QStringLiteral("STDOUT")});
  ASSERT_TRUE(impostor.waitForStarted());
  server.expectPeer(::getpid() + 1000000);  // not socat's pid either
  ASSERT_TRUE(Eventually([&] { return server.refusedPeers() == 1; }));
  ASSERT_TRUE(Eventually([&] { return impostor.state() == QProcess::NotRunning; }));
  EXPECT_FALSE(has(ipc::FrameKind::connected));

  server.expectPeer(::getpid());
  QLocalSocket core;
  core.connectToServer(path);
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::connected); }));
  QLocalSocket second;
  // The pid matches, but the place is taken: the newcomer is refused and the first client stays.
  second.connectToServer(path);
  ASSERT_TRUE(Eventually([&] { return server.refusedPeers() == 2; }));
  EXPECT_TRUE(server.hasClient());

  // One client per start: once it has gone, the same process is not taken
  // again until the next start awaits it.
  core.disconnectFromServer();
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::disconnected); }));
  // Drops the earlier connected frame, which would otherwise satisfy the last wait of this test.
  frames.clear();
  QLocalSocket again;
  again.connectToServer(path);
  ASSERT_TRUE(Eventually([&] { return server.refusedPeers() == 3; }));
  EXPECT_FALSE(server.hasClient());
  server.expectPeer(::getpid());
  QLocalSocket next;
  next.connectToServer(path);
  ASSERT_TRUE(Eventually([&] { return has(ipc::FrameKind::connected); }));
  // The count runs over the server's life, and accepting a client leaves it as it was.
  EXPECT_EQ(server.refusedPeers(), 3);
}

TEST(IpcServerPath, TheSocketLivesInAPrivateDirectory) {
  // Looks at the directory, not the socket: without any group or other bits, other ordinary users
  // can't reach a path inside it.
  const QFileInfo dir(QFileInfo(unixSocketPath()).absolutePath());
  EXPECT_EQ(dir.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                 QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
}

}  // namespace
}  // namespace kalvento
