#include "link/nft.h"

#include <arpa/inet.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/logger.h"
#include "support/quote.h"
#include "vt/module.h"

namespace vtlink {
namespace {

using nlohmann::json;

// Sets within sets within ranges: real rulesets nest two or three deep.
// The walk stops here so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 16;

// The member key of j when j is an object holding it, else null. Never
// throws, whatever j is.
const json* Member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string_view Text(const json* j) {
  return j != nullptr && j->is_string() ? std::string_view(j->get_ref<const std::string&>()) : std::string_view();
}

std::optional<uint64_t> Unsigned(const json* j) {
  if (j == nullptr || !j->is_number_unsigned()) return std::nullopt;
  return j->get<uint64_t>();
}

// A dotted IPv4 address as nft writes one, strictly: nothing else reads as
// an address.
std::optional<uint32_t> Address(const json& j) {
  if (!j.is_string()) return std::nullopt;
  in_addr a;
  if (::inet_pton(AF_INET, j.get_ref<const std::string&>().c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Family, table and name of a set or a named counter.
using Name = std::tuple<std::string, std::string, std::string>;

// What rules refer to by name.
struct Ruleset {
  std::map<Name, json> sets;         // the set's "elem" (null when empty)
  std::map<Name, uint64_t> counters;  // the counter's packets
};

Name NameOf(const json& object) {
  return {std::string(Text(Member(object, "family"))), std::string(Text(Member(object, "table"))),
          std::string(Text(Member(object, "name")))};
}

// Where a rule's match looks at an IPv4 address, an IPv6 one, or neither.
enum class Selector { kNone, kIPv4, kIPv6 };

Selector AddressSelector(const json& left) {
  if (const json* payload = Member(left, "payload")) {
    std::string_view field = Text(Member(*payload, "field"));
    if (field != "saddr" && field != "daddr") return Selector::kNone;
    std::string_view protocol = Text(Member(*payload, "protocol"));
    if (protocol == "ip") return Selector::kIPv4;
    if (protocol == "ip6") return Selector::kIPv6;
    return Selector::kNone;
  }
  if (const json* ct = Member(left, "ct")) {
    std::string_view key = Text(Member(*ct, "key"));
    if (key != "saddr" && key != "daddr" && key != "ip saddr" && key != "ip daddr") return Selector::kNone;
    std::string_view family = Text(Member(*ct, "family"));
    if (family == "ip6") return Selector::kIPv6;
    return Selector::kIPv4;
  }
  return Selector::kNone;
}

// Whether the right side of a match (or one element of a set) holds dip.
bool Holds(const json& right, uint32_t dip, const Ruleset& rs, const NftRuleKey& where, int depth) {
  if (depth > kMaxDepth) return false;
  if (right.is_string()) {
    std::string_view s = right.get_ref<const std::string&>();
    if (s.starts_with("@")) {
      auto it = rs.sets.find({where.family, where.table, std::string(s.substr(1))});
      return it != rs.sets.end() && Holds(it->second, dip, rs, where, depth + 1);
    }
    auto a = Address(right);
    return a && *a == dip;
  }
  if (right.is_array()) {
    for (const json& e : right) {
      if (Holds(e, dip, rs, where, depth + 1)) return true;
    }
    return false;
  }
  if (const json* prefix = Member(right, "prefix")) {
    const json* addr = Member(*prefix, "addr");
    auto len = Unsigned(Member(*prefix, "len"));
    if (addr == nullptr || !len || *len > 32) return false;
    auto base = Address(*addr);
    if (!base) return false;
    const uint32_t mask = *len == 0 ? 0 : ~uint32_t{0} << (32 - *len);
    return (*base & mask) == (dip & mask);
  }
  if (const json* range = Member(right, "range")) {
    if (!range->is_array() || range->size() != 2) return false;
    auto low = Address((*range)[0]), high = Address((*range)[1]);
    return low && high && *low <= dip && dip <= *high;
  }
  if (const json* set = Member(right, "set")) return Holds(*set, dip, rs, where, depth + 1);
  // A set element with a time-out or a comment: {"elem": {"val": ..., ...}}.
  if (const json* elem = Member(right, "elem")) {
    if (const json* val = Member(*elem, "val")) return Holds(*val, dip, rs, where, depth + 1);
  }
  return false;
}

std::optional<NftDrop> MatchRule(const json& rule, uint32_t dip, const Ruleset& rs) {
  NftRuleKey key;
  key.family = Text(Member(rule, "family"));
  key.table = Text(Member(rule, "table"));
  key.chain = Text(Member(rule, "chain"));
  auto handle = Unsigned(Member(rule, "handle"));
  if (!handle || key.family == "ip6" || key.family == "arp") return std::nullopt;
  key.handle = *handle;
  const json* exprs = Member(rule, "expr");
  if (exprs == nullptr || !exprs->is_array()) return std::nullopt;

  bool verdict = false, addressMatch = false, holds = false;
  std::optional<uint64_t> packets;
  for (const json& e : *exprs) {
    if (Member(e, "drop") != nullptr || Member(e, "reject") != nullptr) verdict = true;
    if (const json* counter = Member(e, "counter")) {
      if (counter->is_string()) {
        auto it = rs.counters.find({key.family, key.table, counter->get_ref<const std::string&>()});
        packets = it != rs.counters.end() ? it->second : 0;
      } else {
        packets = Unsigned(Member(*counter, "packets")).value_or(0);
      }
    }
    const json* match = Member(e, "match");
    if (match == nullptr) continue;
    const json* left = Member(*match, "left");
    const json* right = Member(*match, "right");
    if (left == nullptr || right == nullptr) continue;
    Selector selector = AddressSelector(*left);
    if (selector == Selector::kNone) continue;
    addressMatch = true;
    if (selector == Selector::kIPv6) continue;
    std::string_view op = Text(Member(*match, "op"));
    bool in = Holds(*right, dip, rs, key, 0);
    if (op == "==" || op == "in") {
      holds = holds || in;
    } else if (op == "!=") {
      holds = holds || !in;
    }
  }
  if (!verdict) return std::nullopt;
  const bool concerns = holds || !addressMatch;
  if (packets ? *packets == 0 || !concerns : !holds) return std::nullopt;
  return NftDrop{std::move(key), packets};
}

std::string Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// The words of a block's opening line; nft quotes a name with blanks in it.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"') quoted = !quoted;
      i++;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Whether a rule matches against a named set that has not been seen yet.
bool NamesUnknownSet(const json& rule, const Ruleset& rs) {
  const json* exprs = Member(rule, "expr");
  if (exprs == nullptr || !exprs->is_array()) return false;
  for (const json& e : *exprs) {
    const json* match = Member(e, "match");
    std::string_view right = match != nullptr ? Text(Member(*match, "right")) : std::string_view();
    if (right.starts_with("@") &&
        !rs.sets.contains({std::string(Text(Member(rule, "family"))), std::string(Text(Member(rule, "table"))),
                           std::string(right.substr(1))})) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A large host's listing runs to megabytes (20,000 iptables-nft rules give
// 6.5 MB), and a whole document in memory would take some ten times that.
// So each item of the "nftables" array is looked at as soon as it is read
// and then dropped (the parser callback returns false): a rule is matched
// at once, a set or a named counter keeps only what rules need of it. nft
// lists a table's sets and counters before its rules; a rule that names a
// set not seen yet waits for the end of the listing.
support::Result<std::vector<NftDrop>> MatchNftRules(std::string_view text, uint32_t dip) {
  Ruleset rs;
  std::vector<std::pair<size_t, NftDrop>> found;
  std::vector<std::pair<size_t, json>> waiting;
  size_t index = 0;
  auto item = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 0 is the document, 1 the "nftables" array, 2 its items.
    if (event != json::parse_event_t::object_end || depth != 2) return true;
    index++;
    if (const json* rule = Member(parsed, "rule")) {
      if (NamesUnknownSet(*rule, rs)) {
        waiting.emplace_back(index, std::move(parsed));
      } else if (auto drop = MatchRule(*rule, dip, rs)) {
        found.emplace_back(index, std::move(*drop));
      }
    } else if (const json* set = Member(parsed, "set"); set != nullptr && set->is_object()) {
      const json* elem = Member(*set, "elem");
      rs.sets[NameOf(*set)] = elem != nullptr ? *elem : json();
    } else if (const json* counter = Member(parsed, "counter"); counter != nullptr && counter->is_object()) {
      rs.counters[NameOf(*counter)] = Unsigned(Member(*counter, "packets")).value_or(0);
    }
    return false;
  };
  const json doc = json::parse(text.begin(), text.end(), item, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return support::Fail("nft -j list ruleset: not JSON");
  const json* items = Member(doc, "nftables");
  if (items == nullptr || !items->is_array()) return support::Fail("nft -j list ruleset: no \"nftables\" array");
  for (const auto& [at, wrapper] : waiting) {
    if (auto drop = MatchRule(*Member(wrapper, "rule"), dip, rs)) found.emplace_back(at, std::move(*drop));
  }
  // Every item has its own index, so the order is total.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NftDrop> out;
  out.reserve(found.size());
  for (auto& [at, drop] : found) out.push_back(std::move(drop));
  return out;
}

std::map<NftRuleKey, std::string> ParseNftRuleText(std::string_view listing) {
  enum class Block { kTable, kChain, kOther };
  std::vector<Block> open;
  std::string family, table, chain;
  std::map<NftRuleKey, std::string> out;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line == "}") {
      if (!open.empty()) {
        if (open.back() == Block::kChain) chain.clear();
        if (open.back() == Block::kTable) table.clear();
        open.pop_back();
      }
      continue;
    }
    const size_t mark = line.rfind(" # handle ");
    std::string_view body = mark == std::string_view::npos ? line : line.substr(0, mark);
    if (body.ends_with(" {")) {
      auto words = Words(body);
      if (words.size() == 4 && words[0] == "table") {
        open.push_back(Block::kTable);
        family = words[1];
        table = Unquoted(words[2]);
      } else if (words.size() == 3 && words[0] == "chain" && !open.empty() && open.back() == Block::kTable) {
        open.push_back(Block::kChain);
        chain = Unquoted(words[1]);
      } else {
        open.push_back(Block::kOther);
      }
      continue;
    }
    if (mark == std::string_view::npos || open.empty() || open.back() != Block::kChain) continue;
    std::string_view digits = line.substr(mark + 10);
    uint64_t handle = 0;
    bool ok = !digits.empty() && digits.size() <= 19;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      handle = handle * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) out[NftRuleKey{family, table, chain, handle}] = std::string(body);
  }
  return out;
}

std::string FormatNftDrop(const NftDrop& drop, std::string_view rule) {
  std::string out = "nft table " + drop.key.family + " " + drop.key.table + " chain " + drop.key.chain + ": ";
  out += rule;
  if (drop.packets) out += " (packets " + std::to_string(*drop.packets) + ")";
  return out;
}

void SendNftablesDrops(uint32_t dip, vt::Reply& reply, const std::function<support::Result<std::string>()>& listJson,
                       const std::function<support::Result<std::string>()>& listText) {
  auto listing = listJson();
  if (!listing) {
    support::Errorln(listing.error());
    return;
  }
  auto drops = MatchNftRules(*listing, dip);
  if (!drops) {
    support::Errorln(drops.error().message + ": " + support::QuoteOutside(*listing, 256));
    return;
  }
  if (drops->empty()) return;
  std::map<NftRuleKey, std::string> texts;
  if (auto text = listText()) {
    texts = ParseNftRuleText(*text);
  } else {
    support::Errorln(text.error());
  }
  for (const NftDrop& d : *drops) {
    auto it = texts.find(d.key);
    std::string rule = it != texts.end() ? it->second : "handle " + std::to_string(d.key.handle);
    reply.Send(vt::ModNftablesDrop, FormatNftDrop(d, rule));
  }
}

}  // namespace vtlink
