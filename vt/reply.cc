#include "vt/reply.h"

namespace vt {

void Reply::Send(ModType mod, std::string text) {
  if ((ModLevel(mod) & Level) == 0) return;
  id++;
  Response msg{id, mod, std::move(text)};
  if (Stream != nullptr) Stream->Send(msg);
}

void LogReply::Send(std::string text) {
  LogResponse msg{std::move(text)};
  if (Stream != nullptr) Stream->Send(msg);
}

}  // namespace vt
