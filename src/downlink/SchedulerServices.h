// What the transmit scheduler works with, handed to it instead of the whole
// application: the frame services its builders and log records use, the
// database whose batches carry a frame's state, the gateway socket the
// frames leave by, and the forwarder its uplinks are handed to.
#pragma once

#include "lorawan/FrameServices.h"

namespace quorvex {

class CDbManager;
class CHttpManager;
class CUdpServer;

// The parts are owned elsewhere and outlive the scheduler's thread.
struct SchedulerServices {
  const FrameServices& frame;
  CDbManager& db;
  CUdpServer& udp;
  CHttpManager& http;
};

}  // namespace quorvex
