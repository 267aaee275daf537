#pragma once
// The schema file "db.proto" of the value database's service, as registered with a
// protocol-buffer run time: package "proto", syntax "proto3", importing "api.proto", and the
// service `DB` with its two methods. Nothing serves or calls this service (the db program serves
// the same operations as the RPC paths "/GetAndLock" and "/PutAndUnlock"); the descriptor is kept
// so that tools reading the registered schemas see the same files as before.
#include <span>
#include <string>
#include <string_view>

namespace quorbex::proto {

inline constexpr std::string_view kDbFileName = "db.proto";
inline constexpr std::string_view kDbServiceName = "proto.DB";

struct RegisteredMethod {
  std::string_view name;         // "GetAndLock"
  std::string_view path;         // "/proto.DB/GetAndLock"
  std::string_view input_type;   // ".modbridge.GetAndLockRequ"
  std::string_view output_type;  // ".modbridge.GetAndLockResp"
};

struct RegisteredService {
  std::string_view name;  // full name, "proto.DB"
  std::span<const RegisteredMethod> methods;
};

// The services declared by "db.proto".
std::span<const RegisteredService> RegisteredServices();

// The serialized FileDescriptorProto of "db.proto", uncompressed.
std::string SerializedDbFileDescriptor();

// The gzip-compressed descriptor registered under a file name: "db.proto" here, and "api.proto",
// which it imports, from the value-operation records; empty for an unknown name.
std::string_view RegisteredFile(std::string_view file_name);

}  // namespace quorbex::proto
