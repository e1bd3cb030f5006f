#include "http/httplog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/testsockets.h"
#include "testing/manualclock.h"
#include "testing/scratch.h"

namespace {

struct NoLog : oxErrorSink {
    void Error(const char*, ...) override {}
};

// A request as it comes from a browser.
void Fill(oxRequest& request, const std::string& bytes) {
    oxSocket listener;
    ASSERT_TRUE(listener.Create(AF_INET, SOCK_STREAM, 0, "127.0.0.1", 0));
    ASSERT_TRUE(listener.Listen(1));
    oxSockAddr address = listener.GetLocalAddress();
    oxSocket client;
    ASSERT_TRUE(client.Create(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(client.Connect(address.Raw(), oxSockAddr::LENGTH));
    oxSocket accepted;
    socklen_t length = oxSockAddr::LENGTH;
    ASSERT_TRUE(listener.Accept(accepted, address.Raw(), &length));
    ASSERT_EQ(client.Send(bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
    client.Shutdown(SHUT_WR);
    NoLog log;
    if (request.Read(accepted, log))
        request.Parse();
}

// Sets the local zone for one test.
class Zone {
public:
    explicit Zone(const char* name) {
        setenv("TZ", name, 1);
        tzset();
    }
    ~Zone() {
        unsetenv("TZ");
        tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;
};

constexpr std::time_t NOW = 784111777;  // 1994-11-06 08:49:37 UTC
const std::string ANN = "GET / HTTP/1.0\r\nAuthorization: Basic YW5uOnB3\r\n\r\n";

TEST(AccessLogLine, FollowsTheRequest) {
    const Zone zone("UTC0");
    const std::string head = "10.0.0.1 - - [6/Nov/1994:8:49:37 -0000] \"";
    struct Case {
        std::string request;
        std::string line;
    };
    const Case cases[] = {
        {"GET /a?b=c HTTP/1.0\r\n\r\n", head + "GET /a HTTP/1.0\" 404 0"},
        {"get /a HTTP/1.0\r\n\r\n", head + "GET /a HTTP/1.0\" 404 0"},
        {"HEAD / http/1.1\r\n\r\n", head + "HEAD / http/1.1\" 404 0"},
        {"POST /x%20y?1 HTTP/1.0\r\nContent-Length: 1\r\n\r\nz", head + "POST /x%20y HTTP/1.0\" 404 0"},
        {"GET /old\r\n\r\n", head + "GET /old \" 404 0"},
        {"GET /old HTTP/1.1x\r\n\r\n", head + "GET /old \" 404 0"},
        {"garbage\r\n\r\n", head + "  \" 404 0"},
        {"GET nowhere HTTP/1.0\r\n\r\n", head + "GET  \" 404 0"},
        {"GET /q\"uote HTTP/1.0\r\n\r\n", head + "GET /q\\x22uote HTTP/1.0\" 404 0"},
        {"GET /t\tab\\x HTTP/1.0\r\n\r\n", head + "GET /t\\x09ab\\x HTTP/1.0\" 404 0"},
        {ANN, "10.0.0.1 - ann [6/Nov/1994:8:49:37 -0000] \"GET / HTTP/1.0\" 404 0"},
        // x LF 1.2.3.4 - "root
        {"GET / HTTP/1.0\r\nAuthorization: Basic eAoxLjIuMy40IC0gInJvb3Q6eA==\r\n\r\n",
         "10.0.0.1 - x\\x0a1.2.3.4 - \\x22root [6/Nov/1994:8:49:37 -0000] \"GET / HTTP/1.0\" 404 0"},
        // dom\acc stays as it is
        {"GET / HTTP/1.0\r\nAuthorization: Basic ZG9tXGFjYzpw\r\n\r\n",
         "10.0.0.1 - dom\\acc [6/Nov/1994:8:49:37 -0000] \"GET / HTTP/1.0\" 404 0"},
    };
    for (const Case& c : cases) {
        auto request = std::make_unique<oxRequest>();
        Fill(*request, c.request);
        const oxReply reply(Http::NOT_FOUND_404);
        EXPECT_EQ(oxHttpServerLog::FormatLine(oxSockAddr(0x0a000001U), *request, &reply, NOW, 0), c.line) << c.request;
    }
}

TEST(AccessLogLine, OfASentFileCountsItsBytes) {
    const Zone zone("UTC0");
    const Scratch dir;
    oxRequest request;
    Fill(request, "GET /a?b=c HTTP/1.0\r\n\r\n");
    UniqueFd file = OpenFile(dir.Write("a", std::string(1234, 'x')), O_RDONLY);
    ASSERT_TRUE(file);
    oxReply reply(Http::OK_200, Http::TYPE_HTML, file.Release(), 1234, nullptr);
    Connection connection(Connection::TCP);
    const ManualClock clock(NOW);
    oxTimeStamp activity(clock);
    LineLog errors;
    reply.Send(connection.Server(), activity, errors);
    connection.Server().Close();
    EXPECT_TRUE(connection.PeerReadAll().ends_with("\r\n\r\n" + std::string(1234, 'x')));
    EXPECT_TRUE(errors.Lines().empty());

    const std::string line = "10.0.0.1 - - [6/Nov/1994:8:49:37 -0000] \"GET /a HTTP/1.0\" 200 1234";
    EXPECT_EQ(oxHttpServerLog::FormatLine(oxSockAddr(0x0a000001U), request, &reply, NOW, 0), line);
    oxHttpServerLog log;
    ASSERT_TRUE(log.Open(dir.File("access").c_str(), "a"));
    log.LogRequest(oxSockAddr(0x0a000001U), request, &reply, NOW);
    EXPECT_EQ(dir.Read("access"), line + "\n");
}

TEST(AccessLogLine, WithoutAReplyReads400) {
    const Zone zone("UTC0");
    oxRequest request;
    EXPECT_EQ(oxHttpServerLog::FormatLine(oxSockAddr(0x7f000001U), request, nullptr, NOW, 0),
              "127.0.0.1 - - [6/Nov/1994:8:49:37 -0000] \"  \" 400 0");
}

TEST(AccessLogLine, ZoneIsWrittenInUnsignedArithmetic) {
    struct Case {
        std::int32_t zone;
        const char* text;
    };
    for (const Case& c : {Case{0, "-0000"},
                          {18000, "-0500"},
                          {12600, "-031800"},
                          {-3600, "+11930451696"},
                          {-19800, "+11930403496"},
                          {1, "-0001"},
                          {39600, "-1100"}}) {
        oxRequest request;
        const std::string line = oxHttpServerLog::FormatLine(oxSockAddr(1U), request, nullptr, NOW, c.zone);
        EXPECT_NE(line.find(std::string(" ") + c.text + "] \""), std::string::npos) << line;
    }
}

TEST(AccessLogLine, TimeIsLocalAndDayAndHourAreNotPadded) {
    struct Case {
        const char* zone;
        std::time_t when;
        const char* stamp;
    };
    for (const Case& c : {Case{"UTC0", 0, "[1/Jan/1970:0:00:00 "},
                          {"EST5", 0, "[31/Dec/1969:19:00:00 "},
                          {"XXX-1", NOW, "[6/Nov/1994:9:49:37 "},
                          {"UTC0", 951782400, "[29/Feb/2000:0:00:00 "}}) {
        const Zone zone(c.zone);
        oxRequest request;
        const std::string line = oxHttpServerLog::FormatLine(oxSockAddr(1U), request, nullptr, c.when, 0);
        EXPECT_NE(line.find(c.stamp), std::string::npos) << line;
    }
}

TEST(AccessLogLine, MonthsAreEnglish) {
    const Zone zone("UTC0");
    const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm middle{};
    middle.tm_year = 123;
    middle.tm_mday = 15;
    for (const char* month : months) {
        std::tm when = middle;
        const oxRequest request;
        const std::string line = oxHttpServerLog::FormatLine(oxSockAddr(1U), request, nullptr, timegm(&when), 0);
        EXPECT_NE(line.find(std::string(" [15/") + month + "/2023:0:00:00 "), std::string::npos) << line;
        ++middle.tm_mon;
    }
}

TEST(oxHttpServerLog, IsSilencedByNoDebugLevelAndHasNoStamp) {
    for (const int level : {0, 1, 9}) {
        Scratch dir;
        oxAuditFile::SetDefaultDebugLevel(level);
        oxHttpServerLog log;
        oxAuditFile::SetDefaultDebugLevel(1);
        ASSERT_TRUE(log.Open(dir.File("access").c_str(), "a"));
        oxRequest request;
        log.LogRequest(oxSockAddr(0x7f000001U), request, nullptr, NOW);
        const auto lines = dir.Lines("access");
        ASSERT_EQ(lines.size(), 1u) << level;
        EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u) << lines[0];
    }
}

TEST(oxHttpErrorLog, WritesNothingWhileNotOpen) {
    Scratch dir;
    oxHttpErrorLog log;
    log.SetDebugLevel(9);
    log.Error("before");
    ASSERT_TRUE(log.Open(dir.File("errors").c_str()));
    log.Error("an error: %d", 1);
    log.Log(9, "a level: %s", "nine");
    log.Log(10, "filtered");
    log.Close();
    log.Error("after");
    log.Log(1, "after");
    const auto lines = dir.Lines("errors");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": an error: 1"), std::string::npos);
    EXPECT_NE(lines[1].find(": a level: nine"), std::string::npos);
}

TEST(oxHttpErrorLog, Appends) {
    Scratch dir;
    dir.Write("errors", "old\n");
    oxHttpErrorLog log;
    ASSERT_TRUE(log.Open(dir.File("errors").c_str()));
    log.Error("new");
    EXPECT_EQ(dir.Lines("errors").size(), 2u);
}

}  // namespace
