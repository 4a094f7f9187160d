/*
 * Reply::Send drops findings outside its level mask and numbers the rest into one reused message.
 * LogReply wraps the text and passes it on.
 */
#include "vt/reply.h"

namespace vt {

void Reply::Send(ModType mod, std::string_view text) {
  if ((ModLevel(mod) & Level) == 0) return;
  id++;
  sending.id = id;
  sending.mod = mod;
  sending.detail.assign(text);
  if (Stream != nullptr) Stream->Send(sending);
}

void LogReply::Send(std::string text) {
  LogResponse msg{std::move(text)};
  if (Stream != nullptr) Stream->Send(msg);
}

}  // namespace vt
