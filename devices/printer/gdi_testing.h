// A recording device context for tests: every call is written down, objects are counted, and calls fail
// as the test scripts them (always, or on their n-th use).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "devices/printer/errors.h"
#include "devices/printer/gdi.h"

namespace veltrano::devices::printer::testing {

// Stands in for a device under test: the overrides format their name and arguments into one string
// and hand it to ok(), which logs it and decides whether the call succeeds. Creating calls go
// through make(), which adds a fresh handle on success. LastError, GetDeviceCaps and
// CreateDIBSection bypass ok(), so they leave no record and cannot be scripted to fail.
class recordingDC final : public deviceContext {
 public:
  // Records start with the function name, then a space and the arguments. ok() cuts the name at
  // the first space, so a new record has to keep that shape to be countable.
  std::vector<std::string> calls;
  // Calls that always fail, and calls that fail on their n-th use (1-based).
  std::set<std::string> failing;
  // Uses are counted per function name whatever the arguments: {"StretchDIBits", 3} fails the
  // third StretchDIBits call, even if the first two drew something else.
  std::set<std::pair<std::string, int>> failOn;
  // An index that is absent here reads as 0. Tests may change entries before drawing.
  std::map<int, int> caps = {{kLogPixelsX, 300}, {kLogPixelsY, 300}, {kHorzRes, 2400}, {kVertRes, 3300},
                             {kBitsPixel, 24},   {kPlanes, 1},       {kTechnology, 2}, {kRasterCaps, 0x7e99}};
  std::vector<fontRequest> fonts;
  std::int32_t ascent = 20;
  std::set<gdiObject> live;  // objects made and not yet deleted
  gdiObject selected = 1;    // the device's own object until something is selected

  // The same error comes back whichever call failed, and also when none did.
  Error LastError() const override { return Error(std::make_shared<const SystemError>(6, "The handle is invalid.")); }
  int GetDeviceCaps(int index) override {
    auto it = caps.find(index);
    return it == caps.end() ? 0 : it->second;
  }
  int StartPage() override { return ok("StartPage") ? 1 : 0; }
  int EndPage() override { return ok("EndPage") ? 1 : 0; }
  int SetBkMode(int mode) override { return ok(Sprintf("SetBkMode %d", mode)) ? 2 : 0; }
  // Returns the mode that was in force, or 0 on a scripted failure, in which case the mode stays
  // as it was.
  int SetStretchBltMode(int mode) override {
    const int previous = stretchMode_;
    if (!ok(Sprintf("SetStretchBltMode %d", mode))) return 0;
    stretchMode_ = mode;
    return previous;
  }
  // The request is kept before the outcome is known, so fonts also holds those whose creation
  // failed.
  gdiObject CreateFontW(const fontRequest& font) override {
    fonts.push_back(font);
    return make("CreateFontW");
  }
  bool GetTextMetricsW(std::int32_t& a) override {
    if (!ok("GetTextMetricsW")) return false;
    a = ascent;
    return true;
  }
  // The result of ok() is dropped: the call is recorded and counted, but the return value is 0
  // either way.
  std::uint32_t SetTextColor(std::uint32_t color) override {
    ok(Sprintf("SetTextColor %#x", color));
    return 0;
  }
  bool TextOutW(std::int32_t x, std::int32_t y, const std::u16string& t) override {
    return ok(Sprintf("TextOutW %d %d %d", x, y, static_cast<std::int64_t>(t.size())));
  }
  // Returns the object it replaces, so a caller can put it back. A scripted failure returns 0 and
  // leaves selected alone.
  gdiObject SelectObject(gdiObject object) override {
    if (!ok(Sprintf("SelectObject %d", object))) return 0;
    const gdiObject previous = selected;
    selected = object;
    return previous;
  }
  // The handle leaves live even when the deletion is scripted to fail.
  bool DeleteObject(gdiObject object) override {
    live.erase(object);
    return ok(Sprintf("DeleteObject %d", object));
  }
  gdiObject CreatePen(int, std::int32_t width, std::uint32_t color) override {
    return make(Sprintf("CreatePen %d %#x", width, color));
  }
  gdiObject CreateSolidBrush(std::uint32_t color) override { return make(Sprintf("CreateSolidBrush %#x", color)); }
  // Stock handles are numbered from 1000 and do not enter live, so a test that expects live to be
  // empty does not require their deletion.
  gdiObject GetStockObject(int which) override {
    ok(Sprintf("GetStockObject %d", which));
    return 1000 + static_cast<gdiObject>(which);
  }
  bool Rectangle(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override {
    return ok(Sprintf("Rectangle %d %d %d %d", l, t, r, b));
  }
  bool FillRect(const rect& r, gdiObject brush) override {
    return ok(Sprintf("FillRect %d %d %d %d %d", r.left, r.top, r.right, r.bottom, brush));
  }
  bool MoveToEx(std::int32_t x, std::int32_t y) override { return ok(Sprintf("MoveToEx %d %d", x, y)); }
  bool LineTo(std::int32_t x, std::int32_t y) override { return ok(Sprintf("LineTo %d %d", x, y)); }
  bool Polygon(const std::vector<std::pair<std::int32_t, std::int32_t>>& points) override {
    std::string s = "Polygon";
    for (const auto& [x, y] : points) s += Sprintf(" %d,%d", x, y);
    return ok(s);
  }
  // The signed header height is recorded, so a test can tell top-down rows (negative) from
  // bottom-up rows (positive). Success returns the source row count.
  int StretchDIBits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t, std::int32_t,
                    std::int32_t srcW, std::int32_t srcH, const std::uint8_t*, const bitmapInfoHeader& header,
                    std::uint32_t, std::uint32_t) override {
    return ok(Sprintf("StretchDIBits %d %d %d %d from %d %d", x, y, w, h, srcW, header.height)) ? srcH : 0;
  }
  int SetDIBitsToDevice(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::int32_t, std::int32_t,
                        std::uint32_t, std::uint32_t lines, const std::uint8_t*, const bitmapInfoHeader& header,
                        std::uint32_t) override {
    return ok(Sprintf("SetDIBitsToDevice %d %d %d %d from %d", x, y, w, h, header.height)) ? static_cast<int>(lines)
                                                                                           : 0;
  }
  // The memory context is a new recorder with default caps and no scripted failures; what is
  // called on it does not show up in this object's calls.
  std::shared_ptr<deviceContext> CreateCompatibleDC() override {
    if (!ok("CreateCompatibleDC")) return nullptr;
    return std::make_shared<recordingDC>();
  }
  bool DeleteDC(std::shared_ptr<deviceContext>) override { return ok("DeleteDC"); }
  // No section is made here, so blitFromSection gives up on this context before it reaches BitBlt.
  gdiObject CreateDIBSection(const bitmapInfoHeader&, std::uint32_t, std::uint8_t**) override { return 0; }
  bool BitBlt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, deviceContext&, std::int32_t,
              std::int32_t, std::uint32_t) override {
    return ok(Sprintf("BitBlt %d %d %d %d", x, y, w, h));
  }

  // Calls whose record begins with prefix.
  int count(const std::string& prefix) const {
    int n = 0;
    // rfind with position 0 matches only at the start of the record, so arguments may be part of
    // the prefix but a match further in does not count.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  // The call is logged and counted before the verdict, so failed calls appear in calls and use up
  // a number for failOn as well.
  bool ok(const std::string& call) {
    calls.push_back(call);
    const std::string name = call.substr(0, call.find(' '));
    const int n = ++uses_[name];
    if (failing.contains(name)) return false;
    return !failOn.contains({name, n});
  }
  // A failed creation returns 0 and uses no handle number; successful ones get 100, 101 and so on.
  gdiObject make(const std::string& call) {
    if (!ok(call)) return 0;
    const gdiObject o = next_++;
    live.insert(o);
    return o;
  }

  std::map<std::string, int> uses_;
  gdiObject next_ = 100;
  // Starts nonzero because 0 means failure to callers of SetStretchBltMode, who then skip
  // restoring the mode.
  int stretchMode_ = 1;
};

}  // namespace veltrano::devices::printer::testing
