// The simulated token driver: numbered device objects \\.\TevraUsbToken0,
// \\.\TevraUsbToken1, ... each with a token (DeviceModel) behind it, reached
// through two buffered control requests. Attach it to a SimPlatform with
// Attach.
//
//   IOCTL_TOKEN_WRITE 0x222010  in: one whole [DAD][00][LEN][cmd]; the token
//                               answers it and the ResponseBlock waits
//   IOCTL_TOKEN_READ  0x222018  out: the next piece of the waiting
//                               [LEN][data SW1 SW2]
//
// Pieces hold 8 bytes unless set otherwise; a piece that the end of the
// response cuts short is padded to its full size (0xEE unless set), and a read
// with nothing left waiting brings 0 bytes, though it fills the output buffer
// with 01 bytes (a plausible LEN and data that the count says not to take). A
// list of piece sizes shapes the
// pieces of every response (short pieces), the size set holding for the rest.
// A new write drops what is left of the previous response. Requests are
// recorded with their code, input and buffer sizes; the k-th request of a
// device (counted from 1 over its life, writes and reads alike) can be made to
// fail. Opens are recorded, and share modes enforced as the system does.
#ifndef ZELVAR_PLATFORM_SIM_SIM_TOKEN_H
#define ZELVAR_PLATFORM_SIM_SIM_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/device_model.h"
#include "platform/sim/sim_platform.h"

namespace zelvar::sim {

inline constexpr std::uint32_t kSimIoctlTokenWrite = 0x222010;
inline constexpr std::uint32_t kSimIoctlTokenRead = 0x222018;

// One control request, as the driver received it.
struct TokenRequest {
  std::uint32_t code;
  Bytes input;  // the input buffer's bytes
  std::uint32_t outSize;
  bool succeeded;
};

class SimTokenDevice {
 public:
  explicit SimTokenDevice(std::uint32_t number) : number_(number) {}

  // \\.\TevraUsbToken<number>
  std::string Name() const;
  DeviceModel& Model() { return model_; }

  SimTokenDevice& SetPieceSize(std::uint32_t size);
  SimTokenDevice& SetPieceSizes(std::vector<std::uint32_t> sizes);
  SimTokenDevice& SetPadding(std::uint8_t padding);

  SimTokenDevice& FailOpen(std::uint32_t error = kErrorAccessDenied);
  // The k-th request fails with ERROR_GEN_FAILURE; 0 clears the fault.
  SimTokenDevice& FailRequestAt(std::uint32_t k);

  const std::vector<TokenRequest>& Requests() const { return requests_; }
  std::size_t ReadRequests() const;
  // Bytes of the current response not yet handed out.
  std::size_t Waiting() const { return response_.size() - served_; }
  std::uint32_t OpenHandles() const { return openHandles_; }

 private:
  friend class SimTokenDriver;
  bool Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
               std::uint32_t outSize, std::uint32_t* returned, std::uint32_t* error);

  std::uint32_t number_;
  DeviceModel model_;
  std::uint32_t pieceSize_ = 8;
  std::vector<std::uint32_t> pieceSizes_;
  std::uint8_t padding_ = 0xEE;
  std::uint32_t failOpen_ = 0;
  std::uint32_t failRequestAt_ = 0;

  Bytes response_;
  std::size_t served_ = 0;
  std::size_t pieces_ = 0;  // pieces of the current response handed out
  std::vector<TokenRequest> requests_;
  std::uint32_t openHandles_ = 0;
};

class SimTokenDriver : public SimFileArea {
 public:
  SimTokenDriver() = default;
  SimTokenDriver(const SimTokenDriver&) = delete;
  SimTokenDriver& operator=(const SimTokenDriver&) = delete;

  // Device object number `number` (0-based, as in its name).
  SimTokenDevice& AddDevice(std::uint32_t number);

  const std::vector<OpenRecord>& Opens() const { return opens_.Records(); }

  bool Serves(const char* name) const override;
  std::int32_t OpenObject(const char* name, std::uint32_t access, std::uint32_t shareMode,
                          std::uint32_t creation, std::uint32_t flagsAndAttributes,
                          std::uint32_t* error) override;
  // The device objects carry no file data: reads and writes are refused.
  bool ReadObject(std::int32_t object, void* buffer, std::uint32_t toRead, std::uint32_t* read,
                  std::uint32_t* error) override;
  bool WriteObject(std::int32_t object, const void* buffer, std::uint32_t toWrite,
                   std::uint32_t* written, std::uint32_t* error) override;
  void CloseObject(std::int32_t object) override;
  bool ControlObject(std::int32_t object, std::uint32_t code, const void* in, std::uint32_t inSize,
                     void* out, std::uint32_t outSize, std::uint32_t* returned,
                     std::uint32_t* error) override;

 private:
  SimTokenDevice* Find(const char* name, std::size_t* index) const;
  SimTokenDevice* DeviceOf(std::int32_t object);

  std::vector<std::unique_ptr<SimTokenDevice>> devices_;
  SimDeviceOpens opens_;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_SIM_TOKEN_H
