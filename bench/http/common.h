// What both benchmark servers answer, byte for byte: a 60-byte JSON body.
#pragma once

inline constexpr char kBenchBody[] = R"({"status":"ok","service":"veltrano","version":1,"items":[1]})";
static_assert(sizeof kBenchBody - 1 == 60);
