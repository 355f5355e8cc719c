/*
 * Tests the web client. SendJsonAPI_web sends a GET for an empty body and a JSON POST otherwise,
 * returns the HTTP status, and on a failed or oversized reply returns 0 with an empty reply.
 * SendFileWeb uploads a file as multipart form data under UploadLimits, and an UploadStallWatch
 * ends the upload when no byte moves. handleUploadResponse takes the wave path from the upload
 * reply, and the remaining tests cover url_encode, the bounded reply buffer and console
 * shortening. HttpStub serves one fixed status and body on a local port and records each request.
 */
#include "ledger/web_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_stub.h"
#include "log/terminal_lines.h"
#include "support/console_capture.h"
#include "support/fake_console.h"
#include "support/temp_root.h"

namespace {

TEST(SendJsonApiWeb, EmptyBodyIsGetWithQuestionMarkUrl) {
  HttpStub server(200, R"({"ok":1})");
  std::string reply = "stale";
  // Even with an empty query string the URL gets a trailing "?", and an empty body selects GET.
  const long status = SendJsonAPI_web(server.url("/ledger"), "", "", reply);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, R"({"ok":1})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.rfind("GET /ledger? HTTP/1.1", 0), 0u) << reqs[0].head;
}

TEST(SendJsonApiWeb, BodyIsJsonPostAndErrorStatusKeepsBody) {
  HttpStub server(500, "server broke");
  std::string reply;
  // The second argument is the query string appended after "?". The request line shows that url()
  // with no argument gives the path /api.
  const long status = SendJsonAPI_web(server.url(), "a=1", R"({"ip":"x"})", reply);
  EXPECT_EQ(status, 500);
  // A non-2xx status is returned as it is, and the body is still handed back.
  EXPECT_EQ(reply, "server broke");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.rfind("POST /api?a=1 HTTP/1.1", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].body, R"({"ip":"x"})");
}

TEST(SendJsonApiWeb, NoServerGivesEmptyReplyAndStatusZero) {
  std::string url;
  {
    HttpStub gone(200, "");
    // The stub is gone once this block ends, so nothing listens at the URL any more and the
    // connection fails.
    url = gone.url();
  }
  std::string reply = "stale";
  EXPECT_EQ(SendJsonAPI_web(url, "", "{}", reply), 0);
  // On a failed connection the stale reply is cleared, not left in place.
  EXPECT_TRUE(reply.empty());
}

TEST(SendJsonApiWeb, LinesOfATerminalsRequestCountAgainstItsConsoleShare) {
  HttpStub server(200, "{}");
  std::string reply;
  // Uses up FLOOD's share of the console limiter before any request is sent.
  while (terminal_console_limiter().admit("FLOOD").write) {
  }
  const auto send = [&](const std::string& terminal_id) {
    // quiet returns the console text written while the callback ran; an empty capture reads "|".
    return quiet([&] { EXPECT_EQ(SendJsonAPI_web(server.url(), "", "{}", reply, terminal_id), 200); });
  };
  const std::string lines = ">>>json " + server.url() + "?\n>>> web return str: {}\n|";
  // FLOOD's lines are suppressed, but its request still goes through and the reply still arrives.
  EXPECT_EQ(send("FLOOD"), "|");
  EXPECT_EQ(reply, "{}");
  EXPECT_EQ(send("QUIET"), lines);
  // An empty terminal id is counted against no terminal's share, so its lines appear.
  EXPECT_EQ(send(""), lines);
  // The limiter keeps its counts across tests, so both ids are forgotten here.
  forget_terminal_lines("FLOOD");
  forget_terminal_lines("QUIET");
}

TEST(SendFileWeb, UploadsThreePartsAndTakesWavePath) {
  TempRoot root;
  root.write("wave/ev.cfg", "cfg-content");
  HttpStub server(200, R"({"code":"0","msg":"ok","data":{"name":"/r/a.b.cfg","fileName":"a.b.cfg","url":"u"}})");
  std::string wavepath = "old";
  EXPECT_EQ(SendFileWeb(server.url("/up"), root.path() + "/wave/ev.cfg", "/comtrade/", wavepath), 200);
  // fileName "a.b.cfg" loses only the part after its last dot, leaving "a.b".
  EXPECT_EQ(wavepath, "a.b");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].head.find("multipart/form-data; boundary="), std::string::npos);
  const std::string& b = reqs[0].body;
  const auto file = b.find("name=\"file\"; filename=\"ev.cfg\"");
  const auto path = b.find("name=\"path\"");
  const auto keep = b.find("name=\"isReserveName\"");
  ASSERT_NE(file, std::string::npos);
  ASSERT_NE(path, std::string::npos);
  ASSERT_NE(keep, std::string::npos);
  // The parts must arrive in this order: file, then path, then isReserveName.
  EXPECT_LT(file, path);
  EXPECT_LT(path, keep);
  EXPECT_NE(b.find("cfg-content"), std::string::npos);
  EXPECT_NE(b.find("/comtrade/"), std::string::npos);
}

TEST(SendFileWeb, MissingLocalFileSendsNothing) {
  TempRoot root;
  HttpStub server(200, "{}");
  std::string wavepath = "keep";
  // A local file that cannot be read gives status 0, no request, and an unchanged wavepath.
  EXPECT_EQ(SendFileWeb(server.url(), root.path() + "/nope.dat", "/x/", wavepath), 0);
  EXPECT_EQ(wavepath, "keep");
  EXPECT_TRUE(server.requests().empty());
}

TEST(UploadStallWatch, AMinuteWithoutAByteEndsAnUploadTheWaitForTheAnswerIncluded) {
  struct Step {
    uint64_t ms;
    int64_t ul_now, dl_now;
    bool given_up;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing goes out for a minute", {{0, 0, 0, false}, {59999, 0, 0, false}, {60000, 0, 0, true}}},
      {"slow, but a byte moves within each minute",
       {{0, 0, 0, false}, {50000, 10, 0, false}, {100000, 20, 0, false}, {159000, 1000, 0, false}}},
      {"all sent, no answer for a minute",
       {{0, 1000, 0, false}, {59999, 1000, 0, false}, {60000, 1000, 0, true}}},
      {"all sent, the answer starts within the minute",
       {{0, 1000, 0, false}, {59000, 1000, 120, false}, {118000, 1000, 240, false}}},
      {"the answer stops halfway",
       {{0, 1000, 0, false}, {1000, 1000, 50, false}, {60999, 1000, 50, false}, {61000, 1000, 50, true}}},
  };
  for (const Case& c : cases) {
    // stalled(now_ms, ul_now, dl_now) turns true once 60000 ms pass with neither counter changing,
    // and any change restarts the minute. In the halfway case the download reaches 50 at 1000 ms,
    // so the stall comes at 61000 ms.
    UploadStallWatch watch(60000);
    for (const Step& s : c.steps)
      EXPECT_EQ(watch.stalled(1000000 + s.ms, s.ul_now, s.dl_now), s.given_up) << c.what << " at " << s.ms;
  }
  // Waveform uploads get 60 s without progress, 600 s in total and 10 s to connect.
  const UploadLimits waveform = waveform_upload_limits();
  EXPECT_EQ(waveform.stall_seconds, 60);
  EXPECT_EQ(waveform.total_seconds, 600);
  EXPECT_EQ(waveform.connect_seconds, 10);
  EXPECT_EQ(UploadLimits{}.total_seconds, 10);  // every other request keeps its 10 s
}

namespace {

// A service that takes the connection (the kernel accepts it and takes the
// request's bytes) and never answers.
class SilentService {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, and listens without ever calling
  // accept. Connections still complete in the backlog and the kernel buffers the bytes sent.
  SilentService() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    // getsockname reports the port the kernel chose, which goes into the URL.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/up";
  }
  // Closing the listening socket when the service is destroyed frees its port.
  ~SilentService() { close(fd_); }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

}  // namespace

TEST(SendFileWeb, AServiceThatReadsTheFileAndNeverAnswersIsGivenUpByTheNoProgressRule) {
  TempRoot root;
  root.write("wave/ev.cfg", "cfg-content");
  SilentService service;
  UploadLimits limits;
  limits.total_seconds = 30;
  // With a 1 s no-progress limit, the silent service is dropped after about 1 s, well before the
  // 30 s total runs out.
  limits.stall_seconds = 1;
  FakeConsoleSink console;
  std::string wavepath = "keep";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(SendFileWeb(service.url(), root.path() + "/wave/ev.cfg", "/x/", wavepath, limits), 0);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5));  // not the 30 s total
  EXPECT_EQ(wavepath, "keep");
  // The give-up is reported on the console and names the 1 s limit.
  EXPECT_NE(console.both().find("no byte moved for 1 s"), std::string::npos) << console.both();
}

TEST(SendFileWeb, ACancelledUploadEndsWithinASecondOrSoWithoutALine) {
  TempRoot root;
  root.write("wave/ev.cfg", "cfg-content");
  SilentService service;
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The flag is raised 300 ms into the upload; the upload is expected to notice it within its
    // next second or so.
    cancel = true;
  });
  FakeConsoleSink console;
  std::string wavepath = "keep";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(SendFileWeb(service.url(), root.path() + "/wave/ev.cfg", "/x/", wavepath, waveform_upload_limits(&cancel)),
            0);
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(wavepath, "keep");
  // A cancelled upload writes nothing to either stream.
  EXPECT_EQ(console.both(), "|");
}

TEST(HandleUploadResponse, WavePathRules) {
  struct Case {
    const char* reply;
    const char* expected;
  } cases[] = {
      {R"({"code":"0","data":{"name":"n","fileName":"a.b.c","url":"u"}})", "a.b"},
      {R"({"code":"0","data":{"name":"n","fileName":"plain","url":"u"}})", "plain"},
      {R"({"code":0,"msg":5,"data":{"name":"n","fileName":"x.dat","url":"u"}})", "x"},
      {R"({"code":"0","data":{"name":"n","fileName":7,"url":"u"}})", "keep"},
      {R"({"code":"0","data":{"fileName":"x.dat"}})", "keep"},
      {R"({"data":{"name":"n","fileName":"x.dat","url":"u"}})", "keep"},
      {R"([1,2])", "keep"},
      {"not json", "keep"},
      {R"({"code":1e400,"data":{"name":"n","fileName":"x.dat","url":"u"}})", "keep"},
  };
  for (const auto& c : cases) {
    std::string wavepath = "keep";
    handleUploadResponse(c.reply, wavepath);
    EXPECT_EQ(wavepath, c.expected) << c.reply;
  }
}

TEST(UrlEncode, EscapesReservedCharacters) {
  // The space, '&', '=' and '/' are each replaced by "%" and their hex code.
  EXPECT_EQ(url_encode("a b&c=/d"), "a%20b%26c%3D%2Fd");
}

}  // namespace

namespace {

TEST(WebReplyBound, DeclaredLengthOverTheBoundIsRefusedBeforeReading) {
  // The stub sends one byte more than the bound, and its declared length already exceeds the
  // bound, so the reply is refused before the body is read.
  HttpStub server(200, std::string(kMaxWebReplyBytes + 1, 'x'));
  std::string reply = "stale";
  FakeConsoleSink console;
  EXPECT_EQ(SendJsonAPI_web(server.url(), "", "{}", reply), 0);
  const std::string err = console.err();
  EXPECT_TRUE(reply.empty());
  EXPECT_NE(err.find("web reply refused: larger than 67108864 bytes"), std::string::npos) << err;
}

TEST(SendJsonApiWeb, AReplyCutShortIsNoReply) {
  // Half a ledger or half a model file must not pass for one, nor be put
  // together at all: the caller gets nothing and status 0.
  HttpStub server(200, R"({"code":"0","data":[)");
  // Declares 1000 bytes but sends only the short body, so the connection ends before the declared
  // length is reached.
  server.declare_length(1000);
  std::string reply = "stale";
  FakeConsoleSink console;
  EXPECT_EQ(SendJsonAPI_web(server.url(), "", "{}", reply), 0);
  EXPECT_TRUE(reply.empty()) << reply;
  const std::string err = console.err();
  EXPECT_NE(err.find("web failed, res code: "), std::string::npos) << err;
  // The cut-short reply must never be printed as if it had been received.
  EXPECT_EQ(console.out().find("web return str"), std::string::npos) << console.out();
}

TEST(WebReplyBound, BodyCallbackStopsAtTheBoundAndKeepsTheBytesInOrder) {
  WebReplyBuffer reply;
  std::string chunk(3 << 20, 'a');  // larger than one piece
  chunk[0] = 'x';
  chunk.back() = 'y';
  // req_reply_web follows the curl write-callback shape (data, size, count, buffer) and returns
  // the number of bytes it accepted. take() hands back all the bytes in order and empties the
  // buffer.
  EXPECT_EQ(req_reply_web(chunk.data(), 1, chunk.size(), &reply), chunk.size());
  EXPECT_EQ(req_reply_web(const_cast<char*>("tail"), 1, 4, &reply), 4u);
  EXPECT_EQ(reply.take(), chunk + "tail");
  EXPECT_EQ(reply.size(), 0u);

  // Fills the buffer to 10 bytes below the bound. Ten more reach the bound exactly, and one byte
  // beyond it returns 0, which ends the transfer.
  std::string big(kMaxWebReplyBytes - 10, 'a');
  EXPECT_EQ(req_reply_web(big.data(), 1, big.size(), &reply), big.size());
  char ten[10] = {};
  EXPECT_EQ(req_reply_web(ten, 1, 10, &reply), 10u);  // exactly at the bound
  EXPECT_EQ(req_reply_web(ten, 1, 1, &reply), 0u);    // one byte more ends the transfer
  EXPECT_EQ(reply.size(), kMaxWebReplyBytes);
}

TEST(WebReplyBound, ConsoleShowsTheFirstFourKibAndTheTotalSize) {
  EXPECT_EQ(reply_for_console("short"), "short");
  const std::string exact(kConsoleReplyBytes, 'e');
  EXPECT_EQ(reply_for_console(exact), exact);
  std::string big(kConsoleReplyBytes - 1, 'b');
  // The three-byte character would start at the last position kept. The cut moves back before it
  // rather than splitting it, so only kConsoleReplyBytes - 1 bytes are shown.
  big += "\xE7\x94\xB5";  // a three-byte character across the cut
  big += std::string(100000, 'c');
  EXPECT_EQ(reply_for_console(big),
            std::string(kConsoleReplyBytes - 1, 'b') + " ... (" + std::to_string(big.size()) + " bytes in all)");
}

TEST(ReplyMemberText, NonScalarMembersAreShownByTypeAndSize) {
  struct Case {
    const char* reply;
    const char* code;
  } cases[] = {
      {R"({"code":"200"})", "200"},
      {R"({"code":200})", "200"},
      {R"({"code":null})", "null"},
      {R"({"code":[1,[2,3],{}]})", "array of 3"},
      {R"({"code":{"a":{"b":1},"c":2}})", "object of 2"},
      {R"({"msg":1})", "not found"},
  };
  for (const auto& c : cases) {
    // Strings come back without quotes and numbers as text. Arrays and objects are shown by type
    // and their top-level count, and a missing member reads "not found".
    EXPECT_EQ(reply_member_text(nlohmann::json::parse(c.reply), "code"), c.code) << c.reply;
  }
}

TEST(HandleUploadResponse, DeeplyNestedReplyIsRefusedNotPrinted) {
  // 200 000 nested arrays as "code": printing them recursively ended the
  // process; now the reply does not parse at all.
  const std::string reply = R"({"code":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"data":{}})";
  std::string wavepath = "before";
  FakeConsoleSink console;
  // The reply is refused at parse time because of its depth limit, so wavepath keeps its value.
  handleUploadResponse(reply, wavepath);
  const std::string err = console.err();
  EXPECT_EQ(wavepath, "before");
  EXPECT_NE(err.find("nested deeper than 64 levels"), std::string::npos) << err.substr(0, 300);
}

}  // namespace
