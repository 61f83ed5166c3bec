/*
 * Decides how to answer an HTTP request from the bytes received so far. JudgeRequest looks for the
 * blank line that ends the head within the first maxHeadBytes and parses only that part. Parsing
 * fills a Head whose views point into the received bytes. The status is then chosen by path first,
 * method second and announced body last.
 */
#include "runtime/MetricsRequest.h"

#include <strings.h>

#include <optional>
#include <string>

namespace quorvex {

namespace {

// The views borrow from the buffer passed to JudgeRequest, so they are valid only while it is.
struct Head {
  std::string_view method;
  std::string_view path;
  bool body = false;
};

bool SameName(std::string_view a, const char* b) {
  // strcasecmp needs a NUL-terminated string, and a view has none.
  const std::string name(a);
  return strcasecmp(name.c_str(), b) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The position just past the empty line that ends the head, or npos. Lines
// end with CRLF; a bare LF is taken too.
std::size_t HeadEnd(std::string_view received) {
  // Each line feed is checked for an empty line right after it; for "GET / HTTP/1.1\r\n\r\n" the
  // LF at 15 is followed by "\r\n", giving 18, the whole length.
  for (std::size_t at = received.find('\n'); at != std::string_view::npos; at = received.find('\n', at + 1)) {
    const std::size_t next = at + 1;
    if (received.substr(next, 1) == "\n") return next + 1;
    if (received.substr(next, 2) == "\r\n") return next + 2;
  }
  return std::string_view::npos;
}

// Splits off the first line of `text` (without its line end).
std::string_view TakeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ParseRequestLine(std::string_view line, Head& head) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Rejects an empty method (leading space) and a line with fewer than two spaces; a target with a
  // space fails the version check below.
  if (second == std::string_view::npos || first == 0) return false;
  if (line.substr(second + 1).substr(0, 7) != "HTTP/1.") return false;
  head.method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  // The query is dropped, so "/metrics?x=1" routes as "/metrics".
  head.path = target.substr(0, target.find('?'));
  return !head.path.empty() && head.path.front() == '/';
}

// A header line; false when it is malformed.
bool ParseHeader(std::string_view line, Head& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = Trim(line.substr(colon + 1));
  if (SameName(name, "Transfer-Encoding")) {
    head.body = true;
  } else if (SameName(name, "Content-Length")) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // All zeros, such as "000", announce no body; "010" announces one.
    if (value.find_first_not_of('0') != std::string_view::npos) head.body = true;
  }
  return true;
}

std::optional<Head> ParseHead(std::string_view text) {
  Head head;
  if (!ParseRequestLine(TakeLine(text), head)) return std::nullopt;
  // ParseHead only gets bytes up to the blank line, so an empty line here always ends the headers.
  for (std::string_view line = TakeLine(text); !line.empty(); line = TakeLine(text))
    if (!ParseHeader(line, head)) return std::nullopt;
  return head;
}

MetricsRoute RouteOf(std::string_view path) {
  if (path == "/health") return MetricsRoute::Health;
  if (path == "/metrics") return MetricsRoute::Metrics;
  return MetricsRoute::None;
}

}  // namespace

RequestVerdict JudgeRequest(std::string_view received, std::size_t maxHeadBytes) {
  RequestVerdict verdict;
  const std::size_t end = HeadEnd(received.substr(0, maxHeadBytes));
  if (end == std::string_view::npos) {
    // With no end found, fewer bytes than the cap means "read on"; reaching the cap without an end
    // means 431.
    if (received.size() < maxHeadBytes) return verdict;
    verdict.complete = true;
    verdict.status = 431;
    return verdict;
  }
  verdict.complete = true;
  const std::optional<Head> head = ParseHead(received.substr(0, end));
  if (!head) {
    verdict.status = 400;
    return verdict;
  }
  const bool readOnly = head->method == "GET" || head->method == "HEAD";
  verdict.route = RouteOf(head->path);
  verdict.headOnly = head->method == "HEAD";
  // Path is checked before method, so POST to an unknown path gets 404, not 405.
  if (verdict.route == MetricsRoute::None) {
    verdict.status = 404;
  } else if (!readOnly) {
    verdict.status = 405;
  } else if (head->body) {
    verdict.status = 413;
  } else {
    verdict.status = 200;
  }
  return verdict;
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    // Any status not listed above gets this generic phrase.
    default: return "Error";
  }
}

}  // namespace quorvex
