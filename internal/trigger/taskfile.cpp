#include "internal/trigger/taskfile.h"

#include "common/base/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quorbex::trigger {

namespace {

std::string Scalar(const YAML::Node& n) {
  if (!n || n.IsNull()) return "";
  return n.as<std::string>();
}

}  // namespace

Result<TaskFile> ParseTaskFile(std::string_view yaml) {
  TaskFile f;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root || root.IsNull()) return f;
    if (!root.IsMap()) return Error("yaml: the task file is not a mapping");
    f.Key = Scalar(root["key"]);
    f.Pwd = Scalar(root["pwd"]);
    f.Chk = Scalar(root["chk"]);
    if (YAML::Node task = root["task"]; task && !task.IsNull()) {
      if (!task.IsMap()) return Error("yaml: \"task\" is not a mapping");
      for (const auto& inst : task) {
        auto& lines = f.Task[inst.first.as<std::string>()];
        if (inst.second.IsNull()) continue;
        if (!inst.second.IsMap()) return Error("yaml: the tasks of an instance are not a mapping");
        for (const auto& t : inst.second) lines[t.first.as<std::string>()] = Scalar(t.second);
      }
    }
    if (YAML::Node insts = root["inst"]; insts && !insts.IsNull()) {
      if (!insts.IsMap()) return Error("yaml: \"inst\" is not a mapping");
      for (const auto& inst : insts) {
        auto& uids = f.Inst[inst.first.as<std::string>()];
        if (inst.second.IsNull()) continue;
        if (!inst.second.IsSequence()) return Error("yaml: the users of an instance are not a list");
        for (const auto& u : inst.second) uids.push_back(Scalar(u));
      }
    }
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return f;
}

Result<TaskLine> SplitTaskLine(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pieces.size() < 7) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) break;
    pieces.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  pieces.push_back(line.substr(pos));
  if (pieces.size() < 8) return Error(std::string(kBadCmdline));
  TaskLine t;
  t.cmd = pieces[0];
  for (size_t i = 1; i <= 6; ++i) {
    if (i > 1) t.schedule.push_back(' ');
    t.schedule.append(pieces[i]);
  }
  t.body = pieces[7];
  return t;
}

Error CheckBody(std::string_view body) {
  // Validation only (no document is built), so a deeply nested body costs no deep recursion.
  if (!nlohmann::json::accept(body)) return Error("body is not valid JSON: " + std::string(body));
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && (body[i] == '{' || body.substr(i, 4) == "null")) return Error();
  return Error("body is not a JSON object: " + std::string(body));
}

Error SaveFile(const std::string& path, std::string_view content) { return base::WritePrivateFile(path, content); }

}  // namespace quorbex::trigger
