#pragma once

#include <QString>
#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

class QQuickWindow;

namespace zorv::host {

// What the scripted walk needs: where its pictures go, the account to sign in with (when the
// app is not signed in already), and the page to fetch through the app's local SOCKS5 listener.
struct WalkOptions {
    QString screenshotDir;
    QString email;
    QString password;
    QString fetchUrl;  // empty: nothing is fetched
    quint16 socksPort = 2080;
    // Whether to visit every settings page on the way to the server list.
    bool visitSettings = true;
    // How long to stay connected, idle, before the fetch (for a look at the connected app from
    // outside, e.g. its memory).
    std::chrono::seconds holdConnected{0};
};

// The outcome: whether every step came through, and whether the page came through the proxy.
struct WalkOutcome {
    bool completed = false;
    bool fetched = false;
    bool warned = false;  // the warning about other proxy settings came up
    bool settingsVisited = false;  // every page under the settings tab was opened and left
};

// Walks the app as a person would, without a display: agrees to the disclosure, signs in,
// visits the settings pages (walkSettingsPages; unless told not to), opens the server list, waits for the latencies,
// picks the first server (confirming the warning about other proxy settings if it shows), waits
// for the power button to report "connected", stays connected for `holdConnected` (the walk
// stops unless it is still connected at its end), fetches `fetchUrl` through
// 127.0.0.1:<socksPort>, taps the button again and waits for "disconnected". Saves a picture
// after each step; `say` gets one line per step.
QCoro::Task<WalkOutcome> walkConnectAndBack(QQuickWindow* window, WalkOptions options,
                                            std::function<void(const QString&)> say);

// The first half of the walk: from wherever the app starts to the home screen (disclosure,
// welcome, sign-in). `shots` numbers the pictures on from its value (null: from 01). False, with
// a line saying why, when a step did not come through.
QCoro::Task<bool> signInThroughWindow(QQuickWindow* window, WalkOptions options,
                                      std::function<void(const QString&)> say,
                                      int* shots = nullptr);

// From the home screen, opens every page under the settings tab the way a person finds it
// (advanced settings with LAN sharing and developer mode, the experimental feature's page,
// language, data and privacy with diagnostics, licences), takes a picture of each and goes back,
// ending on the settings tab. False, with a line saying why, when a page did not open or close.
QCoro::Task<bool> walkSettingsPages(QQuickWindow* window, WalkOptions options,
                                    std::function<void(const QString&)> say, int* shots = nullptr);

// Fetches `url` through the SOCKS5 listener on 127.0.0.1:`socksPort` (names resolved on the
// far side); the number of body bytes of a 200 answer, or -1 (within `limit`).
QCoro::Task<qint64> fetchThroughProxy(QString url, quint16 socksPort,
                                      std::chrono::milliseconds limit);

}  // namespace zorv::host
