// One reading of `route -n`, fed line by line as the tool prints it, and
// the parse of one route line. Pure: no tool is run and no lock taken; the
// route check feeds it and acts on how it ended.
//
// `route -n` (net-tools 2.10) prints a title, the column header and one line
// per route, in the kernel's order:
//
//   Kernel IP routing table
//   Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
//   0.0.0.0         10.1.0.2        0.0.0.0         UG    100    0        0 veth0
//   10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0
//   10.9.0.0        10.1.0.2        255.255.0.0     UG    0      0        0 veth0
//   10.1.0.77       0.0.0.0         255.255.255.255 UH    0      0        0 veth0
//   198.51.100.0    -               255.255.255.0   !     0      -        0 -
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/route_table.h"
#include "support/error.h"

namespace check {

// The flag bits of a Flags column: bit p for each letter at position p of
// "UHGRDMAC!"; other characters add nothing.
uint32_t RouteFlags(std::string_view flags);

// vt::SimpleHash of a whole route line, line end included: what tells an
// unchanged line from a changed one.
int64_t RouteLineHash(std::string_view line);

// One route line of `route -n` (line end included) as an entry. The line
// must split into exactly 8 fields: Destination, Gateway, Genmask, Flags,
// Metric, Ref, Use, Iface. Otherwise the error is the line itself followed
// by ": the ss length is not 7,parse route failed". A Destination, Gateway
// or Genmask that is not a dotted address fails with ConvertIPToInt's error
// ("999.1.1.1 is not IP."), the first of the three in that order; but a
// Gateway of "-", which route prints for a reject route, is 0. hash is
// SimpleHash of the whole line; missArp is false.
support::Result<RouteMessage> ParseRouteLine(std::string_view line);

// At most this many routes of one reading go to the self log at debug level
// (each line read, each entry made, the table built); past them one line
// says how many more there were. A router's million routes would otherwise
// be three million lines.
inline constexpr size_t kDebugRoutes = 100;

// One reading of route -n's output against the table in place. Feed it
// every line, then ask End how the reading came out:
//
//   mode      lines                                       End()
//   kCompare  each the table's line at its place, no more  kSame
//   kCompare  one differs (Line says stop), or a count     kChanged
//             other than the table's
//   kBuild    every line parses                            kBuilt (TakeTable)
//   kCheck    every line parses                            kChanged
//   kBuild,   a line that does not parse; the lines        kBad (Bad)
//   kCheck    after it are taken and dropped
//   any       not even the title and the column header     kNoTable
//
// Lines are compared by RouteLineHash alone, unparsed: an unchanged table
// costs a hash per line.
class RouteReading {
 public:
  enum class Mode {
    kCompare,  // against the table in place, which stands while the lines match it
    kBuild,    // into a new table
    kCheck,    // parsed and dropped: the table in place no longer counts (VtRoute's readAgain)
  };
  enum class Outcome { kSame, kChanged, kBuilt, kBad, kNoTable };

  // table: the table in place, read in kCompare only; it must outlive the
  // reading and not change during it. Whether debug lines are kept is
  // decided here, by the self log's level.
  RouteReading(Mode mode, const RouteTable& table);
  ~RouteReading();

  // One line of the output, its line end included. False once the reading
  // needs no more lines (kCompare, at the first changed line): the caller
  // may stop the tool then.
  bool Line(std::string_view line);

  // How the reading came out, with the lines fed so far.
  Outcome End() const;

  // For kBad: why the line did not parse, and whether it had the wrong
  // number of fields (the message is then the line and ": the ss length is
  // not 7,parse route failed").
  const support::Error& Bad() const { return *bad_; }
  bool BadShape() const { return badShape_; }

  // For kBuilt: the new table, indexed. Once.
  std::unique_ptr<RouteTable> TakeTable();

  // Writes the debug lines kept (each line read and each entry made, at
  // most kDebugRoutes of each) to the self log, in the order they came.
  // The route check calls it for a run that did not fail, so a failed run
  // writes none.
  void WriteDebug() const;

 private:
  class DebugLines;

  const Mode mode_;
  const RouteTable& table_;
  std::unique_ptr<RouteTable> fresh_;  // kBuild only
  size_t lines_ = 0;                   // fed so far, title and header included
  bool changed_ = false;
  std::optional<support::Error> bad_;
  bool badShape_ = false;
  std::unique_ptr<DebugLines> debug_;
};

}  // namespace check
