// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The schema of the statistics report: its members, their keys and their order,
// written once. The engine writes the report from it (stats_report.cpp) and the
// preview tool reads the report back with it (tools/preview_cli/run_stats_view.cpp).
// The client module keeps the same list in Python (STATS_FIELDS in
// velmorin_preview/replies.py); tests/client checks it against the add-on's
// report.

namespace preview {

// Calls visit(key, member) for each member of the report, in report order.
// stats is a RunStats or a reader's copy of the report with the same member
// names; elapsed_us, the run's time, is not a RunStats member and comes apart.
template <typename Stats, typename Elapsed, typename Visit>
void VisitStatsMembers(Stats& stats, Elapsed& elapsed_us, Visit&& visit) {
  visit("warm", stats.warm);
  visit("decoder_warm", stats.decoder_warm);
  visit("generation", stats.generation);
  visit("elapsed_us", elapsed_us);
  visit("open_us", stats.open_us);
  visit("seek_us", stats.seek_us);
  visit("packet_us", stats.packet_us);
  visit("decode_us", stats.decode_us);
  visit("image_us", stats.image_us);
  visit("io_us", stats.io_us);
  visit("io_bytes", stats.io_bytes);
  visit("io_reads", stats.io_reads);
  visit("index_entries", stats.index_entries);
  visit("actual_ms", stats.actual_ms);
  visit("candidates", stats.candidates);
  visit("phase", stats.phase);
  visit("failure", stats.failure);
}

}  // namespace preview
