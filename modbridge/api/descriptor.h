#pragma once
// The schema descriptor of "api.proto": the serialized FileDescriptorProto and its gzip form.
#include <string>

namespace quorbex::modbridge {

std::string SerializedFileDescriptor();
const std::string& CompressedFileDescriptor();

}  // namespace quorbex::modbridge
