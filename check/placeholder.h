// Stand-ins for the checks that are not written yet. Each holds its check's
// slot in the registry, so the registry's order and the scheduler are final:
// it is switched off (IsSleep always true, Perform does nothing), remembers
// nothing and reports nothing. The real check class replaces it in its slot.
#pragma once

#include <string_view>

#include "check/check.h"

namespace check {

class Placeholder final : public Handler {
 public:
  // name: the class of the check that will take this slot ("VtInterface").
  explicit Placeholder(std::string_view name) : name_(name) {}

  std::string_view Name() const { return name_; }

  void Check(vt::Reply& reply) override;  // sends nothing
  void Init() override;                   // nothing to reset
  bool IsSleep() override;                // always true: never due
  void Perform() override;                // returns at once

 private:
  const std::string_view name_;
};

}  // namespace check
