#pragma once

// Where the privileged installation lives. The prefix is fixed when a
// program is built: empty for the real programs, a test prefix for the test
// programs (support_paths.cpp is compiled once for each). Neither the
// environment nor an argument can move it.

#include <string>
#include <vector>

namespace kalvento::macos::support {

// "" or the test prefix.
const std::string& prefix();
// <prefix>/usr/local and <prefix>/usr/local/libexec: the directories above the
// support directory that must be root's as well.
std::vector<std::string> parents();
// <prefix>/usr/local/libexec/com.kalvento.macos.divid1.tun
std::string root();
std::string launcher();  // root + "/KalventoTunLauncher"
std::string core();      // root + "/KalventoCore"
std::string identity();  // root + "/identity.json"
std::string digestNotes();  // root + "/digest-notes", the launcher's notes of digests it took
std::string ownership();        // root + "/system-proxy-ownership.json", the launcher's records
std::string proxySettings();    // root + "/system-proxy-settings.json", the settings the launcher switches
// The network daemon: its directory with the executable and its manifest,
// its socket, and the systemd units that run it.
std::string serviceRoot();      // <prefix>/usr/local/libexec/com.kalvento.macos.divid1.network-service
std::string serviceExecutable();  // serviceRoot() + "/KalventoNetworkService"
std::string serviceManifest();    // serviceRoot() + "/manifest.json"
std::string serviceDigestNotes();  // serviceRoot() + "/digest-notes", the daemon's notes of its clients' digests
std::string serviceSocket();      // <prefix>/run/com.kalvento.macos.divid1.network-service.sock
std::string unitDirectory();      // <prefix>/etc/systemd/system

}  // namespace kalvento::macos::support
