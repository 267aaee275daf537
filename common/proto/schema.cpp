// The descriptor of "db.proto", serialized by hand: there is no protocol-buffer run time in the
// build, and the file holds only a name, a package, an import and one service.
#include "common/proto/schema.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "modbridge/api/api.h"
#include "modbridge/api/descriptor.h"

namespace quorbex::proto {
namespace {

constexpr std::array<RegisteredMethod, 2> kDbMethods{{
    {"GetAndLock", "/proto.DB/GetAndLock", ".modbridge.GetAndLockRequ", ".modbridge.GetAndLockResp"},
    {"PutAndUnlock", "/proto.DB/PutAndUnlock", ".modbridge.PutAndUnlockRequ", ".modbridge.PutAndUnlockResp"},
}};

constexpr std::array<RegisteredService, 1> kServices{{{kDbServiceName, kDbMethods}}};

// Length-delimited fields are all a descriptor of this shape needs.
void Varint(std::string& b, uint64_t v) {
  while (v >= 0x80) {
    b += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  b += static_cast<char>(v);
}

void Bytes(std::string& b, int number, std::string_view s) {
  Varint(b, (static_cast<uint64_t>(number) << 3) | 2);
  Varint(b, s.size());
  b.append(s);
}

// FileDescriptorProto: name 1, package 2, dependency 3, service 6, syntax 12.
// ServiceDescriptorProto: name 1, method 2. MethodDescriptorProto: name 1, input_type 2,
// output_type 3.
std::string ServiceProto(const RegisteredService& svc) {
  std::string s;
  const std::string_view full = svc.name;
  Bytes(s, 1, full.substr(full.rfind('.') + 1));
  for (const RegisteredMethod& m : svc.methods) {
    std::string mp;
    Bytes(mp, 1, m.name);
    Bytes(mp, 2, m.input_type);
    Bytes(mp, 3, m.output_type);
    Bytes(s, 2, mp);
  }
  return s;
}

const std::string& CompressedDbFileDescriptor() {
  static const std::string gz = modbridge::GzipDescriptor(SerializedDbFileDescriptor());
  return gz;
}

// Made at start, as the schema's registration is.
[[maybe_unused]] const std::string& kStartRegistration = CompressedDbFileDescriptor();

}  // namespace

std::span<const RegisteredService> RegisteredServices() { return kServices; }

std::string SerializedDbFileDescriptor() {
  std::string file;
  Bytes(file, 1, kDbFileName);
  Bytes(file, 2, "proto");
  Bytes(file, 3, modbridge::kApiFileName);
  for (const RegisteredService& svc : kServices) Bytes(file, 6, ServiceProto(svc));
  Bytes(file, 12, "proto3");
  return file;
}

std::string_view RegisteredFile(std::string_view file_name) {
  if (file_name == kDbFileName) return CompressedDbFileDescriptor();
  return modbridge::RegisteredFile(file_name);
}

}  // namespace quorbex::proto
