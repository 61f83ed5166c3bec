/*
 * Keeps forwarded requests in per-device lanes and per-base-URL server lanes, and hands them out
 * so a device has one post in flight and a server at most maxInFlightPerServer. Add and Retry put
 * requests into a device's pending deque. MakeReady places a device that may start into the ready
 * list of its first request's server, and List appends that server to m_Runnable while it has a
 * ready device and a free slot. Take serves servers in turn; every taken request must be ended by
 * Finish or Retry, which free the device and the slot.
 */
#include "forwarding/ForwardQueue.h"

#include "forwarding/HttpManager.h"

namespace quorvex {

CForwardQueue::AddResult CForwardQueue::Add(std::unique_ptr<HttpForwardRequest>& request) {
  if (m_Queued >= m_Limits.maxQueued) return AddResult::Full;
  const auto found = m_Servers.find(request->m_BaseUrl);
  // Looked up with find, not operator[], so a refused request leaves no empty ServerLane behind.
  const std::size_t serverQueued = found != m_Servers.end() ? found->second.queued : 0;
  if (serverQueued >= m_Limits.maxQueuedPerServer) return AddResult::ServerFull;
  ++m_Servers[request->m_BaseUrl].queued;
  ++m_Queued;
  const int32_t device = request->m_DevicePkey;
  DeviceLane& lane = m_Devices[device];
  lane.pending.push_back(std::move(request));
  // Only the request that makes the pending deque non-empty readies an idle device; later ones
  // wait behind it, and a busy or waiting device is readied by Finish or Release.
  if (!lane.busy && !lane.waiting && lane.pending.size() == 1) MakeReady(device, lane);
  return AddResult::Added;
}

std::unique_ptr<HttpForwardRequest> CForwardQueue::Take() {
  while (!m_Runnable.empty()) {
    // Moved out before pop_front, as the base URL is still needed for List below.
    const std::string baseUrl = std::move(m_Runnable.front());
    m_Runnable.pop_front();
    ServerLane& server = m_Servers[baseUrl];
    server.listed = false;
    // A server with no ready device or no free slot drops out of the turn until List is called for
    // it again.
    if (server.ready.empty() || server.inFlight >= m_Limits.maxInFlightPerServer) continue;
    const int32_t device = server.ready.front();
    server.ready.pop_front();
    DeviceLane& lane = m_Devices[device];
    std::unique_ptr<HttpForwardRequest> request = std::move(lane.pending.front());
    lane.pending.pop_front();
    // busy keeps the device out of every ready list until Finish, so its next request cannot start
    // before this one ends.
    lane.busy = true;
    --server.queued;
    --m_Queued;
    ++server.inFlight;
    ++m_InFlight;
    List(baseUrl, server);  // behind the other servers: they take turns
    return request;
  }
  return nullptr;
}

void CForwardQueue::Finish(int32_t device, const std::string& baseUrl) {
  const auto server = m_Servers.find(baseUrl);
  // The inFlight check keeps a base URL with no post in flight from driving the counts below zero.
  if (server != m_Servers.end() && server->second.inFlight > 0) {
    --server->second.inFlight;
    --m_InFlight;
    List(baseUrl, server->second);
  }
  const auto lane = m_Devices.find(device);
  if (lane != m_Devices.end()) {
    lane->second.busy = false;
    if (lane->second.pending.empty()) {
      // A device with nothing pending is erased; its next Add makes a fresh lane.
      m_Devices.erase(lane);
    } else if (!lane->second.waiting) {
      MakeReady(device, lane->second);
    }
  }
  ForgetIfIdle(baseUrl);
}

void CForwardQueue::Retry(std::unique_ptr<HttpForwardRequest> request, uint64_t nowMs) {
  const int32_t device = request->m_DevicePkey;
  const std::string baseUrl = request->m_BaseUrl;
  // queued is raised before Finish runs ForgetIfIdle, so the server lane survives for the request
  // that went back.
  ++m_Servers[baseUrl].queued;
  ++m_Queued;
  DeviceLane& lane = m_Devices[device];
  lane.pending.push_front(std::move(request));
  lane.waiting = true;
  // Example: nowMs 5000 puts the device under 6000, freed by the first Release at 6000 or later;
  // the multimap lets devices share a time.
  m_Waiting.emplace(nowMs + kRetryDelayMs, device);
  // The server's slot is free while the device waits; the device is not
  // made ready by Finish, as it is waiting.
  Finish(device, baseUrl);
}

void CForwardQueue::Release(uint64_t nowMs) {
  // Entries are ordered by time, so the loop stops at the first one still in the future.
  while (!m_Waiting.empty() && m_Waiting.begin()->first <= nowMs) {
    const int32_t device = m_Waiting.begin()->second;
    m_Waiting.erase(m_Waiting.begin());
    const auto lane = m_Devices.find(device);
    if (lane == m_Devices.end()) continue;
    lane->second.waiting = false;
    if (!lane->second.busy && !lane->second.pending.empty()) MakeReady(device, lane->second);
  }
}

void CForwardQueue::MakeReady(int32_t device, const DeviceLane& lane) {
  // Needs a non-empty pending deque; the device joins only the server of its first request,
  // keeping its order across servers.
  const std::string& baseUrl = lane.pending.front()->m_BaseUrl;
  ServerLane& server = m_Servers[baseUrl];
  server.ready.push_back(device);
  List(baseUrl, server);
}

void CForwardQueue::List(const std::string& baseUrl, ServerLane& server) {
  // listed keeps a server in m_Runnable at most once, so each turn gives it one post.
  if (server.listed || server.ready.empty() || server.inFlight >= m_Limits.maxInFlightPerServer) return;
  m_Runnable.push_back(baseUrl);
  server.listed = true;
}

void CForwardQueue::ForgetIfIdle(const std::string& baseUrl) {
  const auto server = m_Servers.find(baseUrl);
  if (server == m_Servers.end()) return;
  const ServerLane& lane = server->second;
  if (lane.queued == 0 && lane.inFlight == 0 && !lane.listed && lane.ready.empty()) m_Servers.erase(server);
}

}  // namespace quorvex
