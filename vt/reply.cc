#include "vt/reply.h"

namespace vt {

void Reply::Send(ModType mod, std::string text) {
  if ((ModLevel(mod) & Level) == 0) return;
  id++;
  rpc::Response msg;
  msg.set_id(id);
  msg.set_mod(mod);
  msg.set_detail(std::move(text));
  if (Stream != nullptr) Stream->Send(msg);
}

void LogReply::Send(std::string text) {
  rpc::LogResponse msg;
  msg.set_description(std::move(text));
  if (Stream != nullptr) Stream->Send(msg);
}

}  // namespace vt
