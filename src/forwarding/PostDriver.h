// The body of one forwarding driver thread: one libcurl multi handle carrying
// up to CHttpManager::kMaxInFlightPerDriver posts at once over its own
// kept-alive connections. The manager owns the queue and the counts; the
// driver takes requests from it, posts them, and hands each ended post back.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarding/CurlPost.h"

namespace quorvex {

class CHttpManager;
struct HttpForwardRequest;
struct HttpWorkerInfo;

struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A post a driver has in flight: the request (which holds the body the
// handle sends) and the post.
struct Transfer {
  std::unique_ptr<HttpForwardRequest> request;
  CPost post;
  uint32_t startMs = 0;
};

// The body of one driver thread: one libcurl multi handle carrying up to
// kMaxInFlightPerDriver posts at once over its own kept-alive connections.
// It starts every queued request the queue lets start, sleeps in poll until
// a socket, a libcurl timer or its wake signal needs it, and hands every
// ended post to Complete before telling the queue it has ended.
class CPostDriver {
 public:
  CPostDriver(CHttpManager& manager, const HttpWorkerInfo& info);
  ~CPostDriver();
  CPostDriver(const CPostDriver&) = delete;
  CPostDriver& operator=(const CPostDriver&) = delete;

  // Runs until the run is stopped (after the posts in flight have ended)
  // or the manager is closing (the posts in flight aborted).
  void Run();

 private:
  // The run is current: new requests may be started.
  bool Taking() const;
  void RunOnce();
  void StartQueued();
  void Start(std::unique_ptr<HttpForwardRequest> request);
  CurlEasy SpareHandle();
  void CollectEnded();
  void CheckStalls();
  void AbortAll();
  // Hands the post to Complete, frees its device and server in the queue,
  // and keeps its handle; a post that failed for a cause on this host goes
  // back to the queue instead, to be tried again.
  void End(CURL* handle, int result, const std::string& answer);
  // The error number of a failed connect of `handle`, or, when libcurl
  // kept none, that of a socket the process cannot open now.
  static long ConnectErrno(CURL* handle);
  void Wait();
  bool CanStartMore();

  CHttpManager& m_Manager;
  const HttpWorkerInfo& m_Info;
  CurlMulti m_Multi;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> m_Transfers;
  std::vector<CurlEasy> m_Spare;
  uint64_t m_LastStallCheckMs = 0;
};

}  // namespace quorvex
