/*
 * Gives the placeholder check empty bodies: it always reports asleep and sends nothing.
 */
#include "check/placeholder.h"

namespace check {

void Placeholder::Check(vt::Reply&) {}
void Placeholder::Init() {}
bool Placeholder::IsSleep() { return true; }
void Placeholder::Perform() {}

}  // namespace check
