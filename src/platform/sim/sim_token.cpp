/*
 * Emulates a token that answers a command in two steps: a write request hands the command to the
 * model and stores its response, and later read requests drain that response piece by piece. The
 * driver looks a device up by name on open and by object on control, close and handle counting,
 * then passes control requests to the device. Progress through a response lives in response_,
 * served_ and pieces_, which belong to the device and not to an open handle, so two handles on one
 * device drain the same response.
 */
#include "platform/sim/sim_token.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelvar::sim {
namespace {

// What a read that brings no bytes leaves in its buffer.
constexpr std::uint8_t kStaleByte = 0x01;

// Lets a refusal be a single return statement; error is written unchecked, so callers must pass a
// valid pointer.
bool Refuse(std::uint32_t* error, std::uint32_t value) {
  *error = value;
  return false;
}

}  // namespace

// ---- SimTokenDevice ------------------------------------------------------------------

std::string SimTokenDevice::Name() const {
  return "\\\\.\\TevraUsbToken" + std::to_string(number_);
}

SimTokenDevice& SimTokenDevice::SetPieceSize(std::uint32_t size) {
  pieceSize_ = size;
  return *this;
}

SimTokenDevice& SimTokenDevice::SetPieceSizes(std::vector<std::uint32_t> sizes) {
  pieceSizes_ = std::move(sizes);
  return *this;
}

SimTokenDevice& SimTokenDevice::SetPadding(std::uint8_t padding) {
  padding_ = padding;
  return *this;
}

SimTokenDevice& SimTokenDevice::FailOpen(std::uint32_t error) {
  failOpen_ = error;
  return *this;
}

SimTokenDevice& SimTokenDevice::FailRequestAt(std::uint32_t k) {
  failRequestAt_ = k;
  return *this;
}

std::size_t SimTokenDevice::ReadRequests() const {
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [](const TokenRequest& r) { return r.code == kSimIoctlTokenRead; }));
}

bool SimTokenDevice::Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::uint32_t* returned,
                             std::uint32_t* error) {
  const auto* input = static_cast<const std::uint8_t*>(in);
  // Recorded before any check, so a refused request is in the list too, with succeeded left false.
  // The input is copied because the caller's buffer need not outlive the call.
  requests_.push_back(TokenRequest{
      code, input != nullptr ? Bytes(input, input + inSize) : Bytes{}, outSize, false});
  // The request is already in the list, so the first one compares as 1 and a failRequestAt_ of 0
  // never matches. An injected failure leaves the waiting response as it was.
  if (requests_.size() == failRequestAt_) return Refuse(error, kErrorGenFailure);
  if (returned != nullptr) *returned = 0;

  if (code == kSimIoctlTokenWrite) {
    // One whole CommandBlock per request.
    if (input == nullptr || inSize < 3 || inSize != input[2] + 3u) {
      return Refuse(error, kErrorInvalidParameter);
    }
    response_ = model_.Answer(input, inSize);
    served_ = 0;
    pieces_ = 0;
  } else if (code == kSimIoctlTokenRead) {
    // With sizes {3, 2} and piece size 8, an 11-byte response goes out as 3, 2, then 6 bytes plus
    // 2 of padding.
    const std::uint32_t size =
        pieces_ < pieceSizes_.size() ? pieceSizes_[pieces_] : pieceSize_;
    const std::size_t left = response_.size() - served_;
    if (left == 0) {
      // Nothing waiting: no bytes, whatever the buffer holds.
      if (out != nullptr) std::memset(out, kStaleByte, outSize);
      requests_.back().succeeded = true;
      return true;
    }
    // The buffer must hold the full piece even if fewer bytes are left, since the padding is
    // written and counted too. A refusal consumes nothing, so the read can be repeated with a
    // larger buffer.
    if (out == nullptr || outSize < size) return Refuse(error, kErrorInsufficientBuffer);
    const std::size_t n = std::min<std::size_t>(size, left);
    auto* piece = static_cast<std::uint8_t*>(out);
    std::memcpy(piece, response_.data() + served_, n);
    std::memset(piece + n, padding_, size - n);
    served_ += n;
    ++pieces_;
    if (returned != nullptr) *returned = size;
  } else {
    return Refuse(error, kErrorInvalidFunction);
  }
  requests_.back().succeeded = true;
  return true;
}

// ---- SimTokenDriver ------------------------------------------------------------------

SimTokenDevice& SimTokenDriver::AddDevice(std::uint32_t number) {
  // Devices are held by pointer so that the returned reference stays valid when the vector grows.
  devices_.push_back(std::make_unique<SimTokenDevice>(number));
  return *devices_.back();
}

// The first match wins if a number was added twice; index is written only on a match.
SimTokenDevice* SimTokenDriver::Find(const char* name, std::size_t* index) const {
  if (name == nullptr) return nullptr;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (EqualNoCase(name, devices_[i]->Name())) {
      if (index != nullptr) *index = i;
      return devices_[i].get();
    }
  }
  return nullptr;
}

SimTokenDevice* SimTokenDriver::DeviceOf(std::int32_t object) {
  const std::size_t device = opens_.DeviceOf(object);
  return device != SimDeviceOpens::kNoDevice ? devices_[device].get() : nullptr;
}

bool SimTokenDriver::Serves(const char* name) const { return Find(name, nullptr) != nullptr; }

std::int32_t SimTokenDriver::OpenObject(const char* name, std::uint32_t access,
                                        std::uint32_t shareMode, std::uint32_t creation,
                                        std::uint32_t flagsAndAttributes, std::uint32_t* error) {
  std::size_t index = SimDeviceOpens::kNoDevice;
  const SimTokenDevice* device = Find(name, &index);
  const std::int32_t object =
      opens_.Open(name, index, device != nullptr ? device->failOpen_ : 0, access, shareMode,
                  creation, flagsAndAttributes, error);
  // Here index is trusted because object is not negative, so Open must not grant an object while
  // index is still kNoDevice. CloseObject takes the count back down.
  if (object >= 0) ++devices_[index]->openHandles_;
  return object;
}

bool SimTokenDriver::ReadObject(std::int32_t, void*, std::uint32_t, std::uint32_t*,
                                std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

bool SimTokenDriver::WriteObject(std::int32_t, const void*, std::uint32_t, std::uint32_t*,
                                 std::uint32_t* error) {
  return Refuse(error, kErrorInvalidFunction);
}

void SimTokenDriver::CloseObject(std::int32_t object) {
  const std::size_t device = opens_.Close(object);
  if (device != SimDeviceOpens::kNoDevice) --devices_[device]->openHandles_;
}

bool SimTokenDriver::ControlObject(std::int32_t object, std::uint32_t code, const void* in,
                                   std::uint32_t inSize, void* out, std::uint32_t outSize,
                                   std::uint32_t* returned, std::uint32_t* error) {
  SimTokenDevice* device = DeviceOf(object);
  if (device == nullptr) return Refuse(error, kErrorInvalidHandle);
  return device->Control(code, in, inSize, out, outSize, returned, error);
}

}  // namespace zelvar::sim
