#pragma once
// The errors the device API raises. Event waits never raise on a timeout; they return absent.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtls {
class RTLSNode;
}

namespace ble_device {

class BleDeviceException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BleDeviceTimeoutException : public BleDeviceException {
 public:
  using BleDeviceException::BleDeviceException;
};

class BleDeviceNodesNotIdentifiedException : public BleDeviceException {
 public:
  BleDeviceNodesNotIdentifiedException(const std::string& message, std::vector<std::shared_ptr<rtls::RTLSNode>> nodes)
      : BleDeviceException(message), not_indentified_nodes(std::move(nodes)) {}
  std::vector<std::shared_ptr<rtls::RTLSNode>> not_indentified_nodes;
};

// A call needs a feature object the board does not have (its capability flag is not set). Raised
// before anything is sent, naming the board and the feature.
class BleDeviceFeatureMissingException : public BleDeviceException {
 public:
  BleDeviceFeatureMissingException(const std::string& message, std::string board, std::string feature)
      : BleDeviceException(message), board(std::move(board)), feature(std::move(feature)) {}
  std::string board;    // the serial port, with the board's identifier when it is known
  std::string feature;  // the device field, e.g. "connection"
};

// The board's port failed (unplugged, powered down with its probe, its simulator ended): a command
// is refused before anything is queued, with the port and the cause in the message.
class BleDeviceGoneException : public BleDeviceException {
 public:
  using BleDeviceException::BleDeviceException;
};

// The board is being closed while a command waited for its confirmation: the wait ends at once.
class BleDeviceClosedException : public BleDeviceException {
 public:
  using BleDeviceException::BleDeviceException;
};

// Offered to callers; nothing in the device API raises them itself.
class BleDeviceCoordinatorNotFoundException : public BleDeviceException {
  using BleDeviceException::BleDeviceException;
};
class BleDevicePassiveNotFoundException : public BleDeviceException {
  using BleDeviceException::BleDeviceException;
};
class BleDeviceEmbeddedFailToStopScanException : public BleDeviceException {
  using BleDeviceException::BleDeviceException;
};
class BleDeviceScanNoResultsException : public BleDeviceException {
  using BleDeviceException::BleDeviceException;
};
class BleDeviceScanResponderNotFoundException : public BleDeviceException {
  using BleDeviceException::BleDeviceException;
};
class BleDeviceFailToConnectException : public BleDeviceException {
  using BleDeviceException::BleDeviceException;
};

}  // namespace ble_device
