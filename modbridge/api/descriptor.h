#pragma once
// The schema descriptor of "api.proto": the serialized FileDescriptorProto and its gzip form.
#include <string>

namespace quorbex::modbridge {

std::string SerializedFileDescriptor();
// The gzip form of a serialized descriptor, as descriptors are registered.
std::string GzipDescriptor(const std::string& serialized);
const std::string& CompressedFileDescriptor();

}  // namespace quorbex::modbridge
