#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zorv::host {

// Cumulative bytes through the document's own inbounds since the core started: tx is what
// local applications sent into the tunnel's listeners, rx what came back to them.
struct CoreTrafficCounters {
    std::int64_t txBytes = 0;
    std::int64_t rxBytes = 0;
};

// Reads the answer of `v2ctl api ... StatsService.QueryStats` (protobuf text): the sum of the
// "inbound>>>TAG>>>traffic>>>uplink|downlink" counters of every inbound but the statistics
// listener itself. A counter without "value" is 0 (the text form leaves zeros out). Nothing
// when the text holds no inbound counter at all.
std::optional<CoreTrafficCounters> parseCoreStats(std::string_view text);

// Asks the running core for its counters with `v2ctl api` on the statistics listener. One
// query per object; the answer comes from the event loop. Gives up after `limitMs`.
class CoreStatsQuery : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(std::optional<CoreTrafficCounters>)>;

    CoreStatsQuery(QString v2ctl, int statsPort, QObject* parent = nullptr);
    // Runs the query; `done` gets nothing when it fails. The object deletes itself afterwards.
    void run(Done done, int limitMs = 5000);

private:
    QString v2ctl_;
    int statsPort_;
};

}  // namespace zorv::host
