#pragma once
// The TLS side of the QUIC client, over GnuTLS: one immutable client configuration (credentials,
// priorities, ALPN) shared by every connection, and the per-connection TLS session made from it.

#include <memory>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/result.hpp"

namespace quic {

// Which certificates a client configuration accepts. The system store is always used; a test build
// may add one CA file on top of it (only a test tree that asks for it: see TESSALINE_TRUST_TEST_CA).
struct TlsTrust {
    std::string extra_ca_file;  // PEM; empty for the system store alone
};

class ClientConfig {
public:
    // TLS 1.3 only, no client certificate, one ALPN protocol that the server must select.
    static common::Result<std::shared_ptr<const ClientConfig>> create(std::string alpn, const TlsTrust& trust);
    ~ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // A client session for one QUIC connection that checks the server's chain against this
    // configuration's trust and its name against `server_name`. `server_name` must outlive the session
    // (GnuTLS keeps the pointer); `conn_ref` is how the QUIC crypto glue finds its connection.
    common::Result<gnutls_session_t> new_session(const std::string& server_name,
                                                 ngtcp2_crypto_conn_ref* conn_ref) const;

    const std::string& alpn() const { return alpn_; }

private:
    ClientConfig() = default;

    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::string alpn_;
};

// The negotiated ALPN protocol, or empty.
std::string selected_alpn(gnutls_session_t session);

// Why a handshake failed, as the TLS library saw it: the certificate check's verdict when the chain or
// the name was refused, else the alert or error text.
std::string handshake_failure_text(gnutls_session_t session, int alert);

// Process-wide TLS start-up; a second call is harmless. The error says that the TLS library did not start
// and why.
common::Status install_tls_crypto_provider();

}  // namespace quic
