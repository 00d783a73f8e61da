#pragma once

namespace zorv::vpn {

// How hard a tun session's repair goes. Every repair runs the baseline profile so far.
enum class TunRepairProfile { baseline };

}  // namespace zorv::vpn
