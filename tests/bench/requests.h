// Requests for the benchmarks, read without a network.
#pragma once

#include <string_view>

#include "net/socket.h"
#include "protocol/request.h"

// What a generator of load sends, and what a browser sends.
inline constexpr std::string_view SHORT_REQUEST =
    "GET /1k.html HTTP/1.0\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: ApacheBench/2.3\r\n"
    "Accept: */*\r\n"
    "\r\n";
inline constexpr std::string_view BROWSER_REQUEST =
    "GET /reports/sales%202024/pages/visitors_by_country.htm?from=2024-01-01&to=2024-12-31&sort=visits HTTP/1.1\r\n"
    "Host: reports.example.com\r\n"
    "Connection: keep-alive\r\n"
    "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Referer: http://reports.example.com/reports/sales%202024/index.htm\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=light\r\n"
    "\r\n";

// While it lives every receive of every socket brings the given request whole, from memory.
class FedSocket {
public:
    explicit FedSocket(std::string_view request) : m_previous(oxSocket::m_lpfnrecv) {
        m_request = request;
        oxSocket::m_lpfnrecv = &Receive;
        m_socket.Create(AF_INET, SOCK_STREAM, 0);
    }
    ~FedSocket() { oxSocket::m_lpfnrecv = m_previous; }
    FedSocket(const FedSocket&) = delete;
    FedSocket& operator=(const FedSocket&) = delete;

    bool ReadInto(oxRequest& request) { return request.Read(m_socket, m_sink) && request.Parse(); }

private:
    struct Sink : oxErrorSink {
        void Error(const char*, ...) override {}
    };
    static ssize_t Receive(int, void* buffer, size_t length, int) {
        return static_cast<ssize_t>(m_request.copy(static_cast<char*>(buffer), length));
    }

    static inline std::string_view m_request;
    ssize_t (*m_previous)(int, void*, size_t, int);
    oxSocket m_socket;
    Sink m_sink;
};
