#pragma once

// The recipient of the encrypted diagnostics report: the client hands this public key and its
// id to the native recorder in "configure", and the recorder encrypts every report to it.
//
// This is the development recipient key, a build setting: its private half lives only with the
// test fixtures, so reports made by development builds can be read back by tests and nobody
// else. A release build replaces both texts with the support team's key and id.

#include <string_view>

namespace zorv::config {

// Identifier of the recipient key; travels in the report's header so support picks the
// matching private key.
inline constexpr std::string_view kDiagnosticsReportKeyId = "wibm-nsbqsnb-o2-38828931";

// RSA-3072 public key as a DER SubjectPublicKeyInfo (422 bytes), written as one base64 line of
// 564 characters (split here only to keep the source lines short).
inline constexpr std::string_view kDiagnosticsReportPublicKey =
    "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEAwA4o/AuHTT6HJ4+frNugnSXZi3p0"
    "Y1gaVJWB4JIA6U+V0xWNoc76tFajAZYthnU54Y3HNFEn0GFFx67+3M/1tF1haHOeXgIWq+eo"
    "wSW7lH7QrrlrddFNAfXhXsG4l9/S56uP0ka0QqDfxCUGtgddigIJ5MBrS8PozMVdDBOV8eZ3"
    "5WyBUzXE17ryinKY7ew93D78t1y4RXQ0ypZuM8E4Hts1dS6JxEu50Z+CrJ+HeGMN2zVEwXkH"
    "r/H/2VuukNp1ukwlcnPEW9zXRyrAhmS0sIfQieydqjiml8rTWmYOMM0sWrxWT6ex2EeTvVCC"
    "X1onrzDvpBBIAs9crBwXTuzXwUyS4y7qhV5K2nQIZRKxLMlIEE00VwJ93jUu/Y//tv8bitTX"
    "QSflVNJEmwTWUQL4T1yaOCx9yIRtUcLBzDcAYa1gasrm0kV4mcL6/tgt3aNFblOTllqMJJd8"
    "kAuKh0pg0PHQPv4Q0KlJbd5pbbgp5DBxKU7t0mWEnGFxm9VsfQZ7AgMBAAE=";

static_assert(kDiagnosticsReportPublicKey.size() == 564);

}  // namespace zorv::config
