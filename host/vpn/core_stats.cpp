/*
 * Fetches the core's inbound traffic counters by running v2ctl as a child process and adding up
 * its text answer. CoreStatsQuery::run() starts the tool and lets the first of three events
 * decide: its exit, a failure to start, or the time limit. Output of a clean exit goes to
 * parseCoreStats(), which cuts the text into blocks, reads a name and value from each and sums
 * them by direction. The result reaches the caller once, and then the query object deletes itself.
 */
#include "host/vpn/core_stats.h"

#include <QProcess>
#include <QTimer>
#include <charconv>
#include <memory>
#include <string>

#include "host/vpn/core_document.h"

namespace zorv::host {

namespace {

// The counter of one "stat: < name: \"...\" value: N >" block: its name and value (0 when the
// text form left the zero out). Nothing for a block without a name.
struct Counter {
    // A view into the parsed text, so it must not outlive that text.
    std::string_view name;
    std::int64_t value = 0;
};

std::optional<Counter> readBlock(std::string_view block) {
    static constexpr std::string_view kName = "name: \"";
    static constexpr std::string_view kValue = "value: ";
    const std::size_t nameAt = block.find(kName);
    if (nameAt == std::string_view::npos) return std::nullopt;
    const std::size_t nameBegin = nameAt + kName.size();
    const std::size_t nameEnd = block.find('"', nameBegin);
    if (nameEnd == std::string_view::npos) return std::nullopt;
    Counter counter{block.substr(nameBegin, nameEnd - nameBegin)};
    // The search starts behind the name's closing quote, so a tag that contains "value: " is not
    // taken for the number.
    const std::size_t valueAt = block.find(kValue, nameEnd);
    if (valueAt != std::string_view::npos) {
        const char* begin = block.data() + valueAt + kValue.size();
        std::int64_t value = 0;
        if (std::from_chars(begin, block.data() + block.size(), value).ec == std::errc())
            counter.value = value;
    }
    return counter;
}

}  // namespace

std::optional<CoreTrafficCounters> parseCoreStats(std::string_view text) {
    static constexpr std::string_view kBlock = "stat:";
    static constexpr std::string_view kPrefix = "inbound>>>";
    static constexpr std::string_view kUplink = ">>>traffic>>>uplink";
    static constexpr std::string_view kDownlink = ">>>traffic>>>downlink";
    CoreTrafficCounters counters;
    bool any = false;
    std::size_t at = text.find(kBlock);
    while (at != std::string_view::npos) {
        // A block runs from one "stat:" to the next, and the last one to the end of the text.
        const std::size_t next = text.find(kBlock, at + kBlock.size());
        const auto counter =
            readBlock(text.substr(at, next == std::string_view::npos ? text.npos : next - at));
        at = next;
        if (!counter || !counter->name.starts_with(kPrefix)) continue;
        const std::string_view rest = counter->name.substr(kPrefix.size());
        const bool uplink = rest.ends_with(kUplink);
        if (!uplink && !rest.ends_with(kDownlink)) continue;
        // For "inbound>>>socks-in>>>traffic>>>uplink", rest is the 27 characters after the prefix;
        // taking off the 19 of kUplink leaves the tag "socks-in".
        const std::string_view tag =
            rest.substr(0, rest.size() - (uplink ? kUplink : kDownlink).size());
        // The queries themselves pass through this listener and would be counted as user traffic.
        // Skipped before any is set, so an answer with nothing but this listener gives no result.
        if (tag == kStatsApiTag) continue;
        (uplink ? counters.txBytes : counters.rxBytes) += counter->value;
        any = true;
    }
    if (!any) return std::nullopt;
    return counters;
}

CoreStatsQuery::CoreStatsQuery(QString v2ctl, int statsPort, QObject* parent)
    : QObject(parent), v2ctl_(std::move(v2ctl)), statsPort_(statsPort) {}

void CoreStatsQuery::run(Done done, int limitMs) {
    auto* process = new QProcess(this);
    // Shared by the copies of finish in the three handlers below, so that only the first one
    // answers.
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, done = std::move(done),
                   finished](std::optional<CoreTrafficCounters> result) {
        if (*finished) return;
        *finished = true;
        if (done) done(result);
        deleteLater();
    };
    connect(process, &QProcess::finished, this,
            [process, finish](int code, QProcess::ExitStatus status) {
                if (status != QProcess::NormalExit || code != 0) return finish(std::nullopt);
                const QByteArray out = process->readAllStandardOutput();
                finish(parseCoreStats(
                    std::string_view(out.constData(), static_cast<std::size_t>(out.size()))));
            });
    connect(process, &QProcess::errorOccurred, this, [finish](QProcess::ProcessError error) {
        // Other errors, such as a crash, are followed by finished, which answers for them; a
        // program that never started sends no finished.
        if (error == QProcess::FailedToStart) finish(std::nullopt);
    });
    // Bound to this object, so the timer is dropped when an earlier answer has already deleted the
    // query. The exit caused by kill() finds the answer given and is ignored.
    QTimer::singleShot(limitMs, this, [process, finish] {
        process->kill();
        finish(std::nullopt);
    });
    // "reset: false" leaves the counters running, which keeps the totals cumulative from one query
    // to the next.
    process->start(v2ctl_,
                   {QStringLiteral("api"), QStringLiteral("--server=127.0.0.1:%1").arg(statsPort_),
                    QStringLiteral("StatsService.QueryStats"),
                    QStringLiteral("pattern: \"inbound>>>\" reset: false")});
}

}  // namespace zorv::host
