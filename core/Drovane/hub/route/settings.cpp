/*
 * Flattens the parsed configuration into the route package's own Config: addresses, secret, DoH
 * path and CORS come from the Controller section, keys and client-certificate policy from TLS.
 */
#include "config/config.h"
#include "hub/route/route.h"

namespace drovane::route {

Config FromConfig(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  Config out;
  out.Addr = c.ExternalController;
  out.TLSAddr = c.ExternalControllerTLS;
  out.UnixAddr = c.ExternalControllerUnix;
  out.PipeAddr = c.ExternalControllerPipe;
  out.Secret = c.Secret;
  out.Certificate = cfg.TLS.Certificate;
  out.PrivateKey = cfg.TLS.PrivateKey;
  out.ClientAuthType = cfg.TLS.ClientAuthType;
  out.ClientAuthCert = cfg.TLS.ClientAuthCert;
  out.EchKey = cfg.TLS.EchKey;
  out.DohServer = c.ExternalDohServer;
  // True for the Debug level alone; Info and the levels above it leave it false.
  out.IsDebug = cfg.General.LogLevel == log::LogLevel::Debug;
  out.Cors.AllowOrigins = c.Cors.AllowOrigins;
  out.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  return out;
}

}  // namespace drovane::route
