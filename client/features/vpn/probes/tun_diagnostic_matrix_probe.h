#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::vpn {

// The one question name of the diagnostic DNS probes: a reserved example domain, so that
// asking for it tells nobody anything about the user. The query, the reply check and the
// system lookup of the in-tunnel DNS probe all use it.
inline constexpr std::string_view diagnosticProbeName = "example.com";

// Bounds of a diagnostic DNS reply.
inline constexpr qsizetype kDiagnosticDnsMinMessageBytes = 12;
inline constexpr qsizetype kDiagnosticDnsMaxMessageBytes = 16384;

// The verdict on one reply. `cause` is one of "dns_response_invalid",
// "dns_transaction_mismatch", "dns_question_mismatch", "dns_truncated", "dns_rcode_<1..15>",
// "dns_no_usable_a", "dns_complete_answer" (the in-tunnel DNS probe adds "dns_datagram_limit"
// and "dns_message_limit"); `count` is the number of usable A records, 0 for every cause but
// "dns_complete_answer".
struct DiagnosticDnsResponseAssessment {
    std::string cause;
    std::int64_t count = 0;

    bool isValid() const { return cause == "dns_complete_answer"; }

    friend bool operator==(const DiagnosticDnsResponseAssessment&,
                           const DiagnosticDnsResponseAssessment&) = default;
};

// The query for the A record of diagnosticProbeName with recursion desired; only the low 16
// bits of `id` are used.
QByteArray diagnosticDnsQuery(std::int64_t id);

// Whether `reply` (one whole DNS message, no TCP length prefix) is a complete, well-formed
// answer to diagnosticDnsQuery(id), and why not when it is not. Names are compared in lower
// case; compression pointers must point backwards; aliases are followed through at most 16
// passes. Bounded by the input; never throws.
DiagnosticDnsResponseAssessment assessDiagnosticDnsResponse(QByteArrayView reply,
                                                            std::int64_t id) noexcept;

}  // namespace zorv::vpn
