/*
 * Sets up the TLS side of a QUIC client with GnuTLS. ClientConfig::create loads trust and
 * priorities once, and new_session applies them to each connection together with the ALPN, the
 * server name and the certificate check. Sessions refer to the configuration's credentials without
 * owning them, so the configuration must outlive its sessions. The two functions at the end read a
 * session after its handshake: the protocol agreed on, or a text for the failure.
 */
#include "quic/tls_gnutls.hpp"

#include <arpa/inet.h>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quic {
namespace {

// TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
constexpr const char* tls13_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

common::Error gnutls_error(std::string_view what, int code) {
    return common::Error{std::string(what) + ": " + gnutls_strerror(code)};
}

// Only the return value matters; the 16 bytes are room for the larger IPv6 form, which inet_pton
// writes out.
bool is_ip_literal(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

common::Status install_tls_crypto_provider() {
    const int rv = gnutls_global_init();
    if (rv < 0) {
        return gnutls_error("TLS library initialisation", rv);
    }
    return common::success();
}

common::Result<std::shared_ptr<const ClientConfig>> ClientConfig::create(std::string alpn, const TlsTrust& trust) {
    // Owned from the start, so an early return below runs the destructor, which frees the handles
    // made so far.
    std::shared_ptr<ClientConfig> config(new ClientConfig());
    config->alpn_ = std::move(alpn);
    // TLS carries the length of a protocol name in one byte and allows no empty name, hence 1 to
    // 255.
    if (config->alpn_.empty() || config->alpn_.size() > 255) {
        return common::Error{"ALPN protocol must be 1 to 255 bytes"};
    }
    int rv = gnutls_certificate_allocate_credentials(&config->credentials_);
    if (rv < 0) {
        return gnutls_error("certificate credentials", rv);
    }
    rv = gnutls_certificate_set_x509_system_trust(config->credentials_);
    if (rv < 0) {
        return gnutls_error("system trust store", rv);
    }
    if (!trust.extra_ca_file.empty()) {
        rv = gnutls_certificate_set_x509_trust_file(config->credentials_, trust.extra_ca_file.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
        // The call returns the number of certificates read. 0 is an error here, unlike for the
        // system store above, because a file asked for by name has to contribute at least one.
        if (rv <= 0) {
            return common::Error{"trust file " + trust.extra_ca_file + ": " +
                                 (rv == 0 ? "no certificate" : gnutls_strerror(rv))};
        }
    }
    rv = gnutls_priority_init2(&config->priority_, tls13_priority, nullptr, 0);
    if (rv < 0) {
        return gnutls_error("TLS 1.3 priorities", rv);
    }
    return std::shared_ptr<const ClientConfig>(std::move(config));
}

ClientConfig::~ClientConfig() {
    if (priority_ != nullptr) {
        gnutls_priority_deinit(priority_);
    }
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
}

// On success the caller owns the session and must release it with gnutls_deinit; on failure
// nothing is left to release.
common::Result<gnutls_session_t> ClientConfig::new_session(const std::string& server_name,
                                                           ngtcp2_crypto_conn_ref* conn_ref) const {
    // GnuTLS takes the name as C text: a name with a NUL in it would silently check a shorter one.
    if (server_name.empty() || server_name.find('\0') != std::string::npos) {
        return common::Error{"invalid server name"};
    }
    gnutls_session_t session = nullptr;
    // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
    int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) {
        return gnutls_error("TLS session", rv);
    }
    // For failures after gnutls_init: releases the session before reporting, since no owner has it
    // yet.
    auto fail = [&](std::string_view what, int code) -> common::Result<gnutls_session_t> {
        gnutls_deinit(session);
        return gnutls_error(what, code);
    };
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
        gnutls_deinit(session);
        return common::Error{"QUIC TLS session setup failed"};
    }
    if ((rv = gnutls_priority_set(session, priority_)) < 0) {
        return fail("TLS priorities", rv);
    }
    // GnuTLS keeps just the pointer to the credentials, which is why they must stay allocated
    // while the session is in use.
    if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0) {
        return fail("TLS credentials", rv);
    }
    // gnutls_datum_t has no const form, hence the cast; the name is only read.
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                            static_cast<unsigned>(alpn_.size())};
    // The mandatory flag makes a missing agreement on the protocol end the handshake, rather than
    // letting it go on without one.
    if ((rv = gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
        return fail("ALPN", rv);
    }
    // Server name indication carries host names only, never address literals.
    if (!is_ip_literal(server_name)) {
        if ((rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0) {
            return fail("server name", rv);
        }
    }
    // The handshake fails unless the chain leads to a trusted root and names `server_name`.
    gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
    // The ngtcp2 callbacks find their connection through this pointer, so conn_ref must stay valid
    // for as long as the session is used.
    gnutls_session_set_ptr(session, conn_ref);
    return session;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    // An empty result means that no protocol was agreed on. It cannot be mistaken for a configured
    // one, as create refuses an empty name.
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

std::string handshake_failure_text(gnutls_session_t session, int alert) {
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status != 0) {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
            std::string out =
                "certificate rejected: " + std::string(reinterpret_cast<const char*>(text.data), text.size);
            // GnuTLS allocated the text, so it is freed here once copied.
            gnutls_free(text.data);
            // Trims the end so the text fits into a log line: "expired. " becomes "expired.". The
            // test for empty keeps back() valid if nothing else is left.
            while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) {
                out.pop_back();
            }
            return out;
        }
        return "certificate rejected";
    }
    if (alert != 0) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        // An alert GnuTLS has no name for is shown by its number.
        return std::string("TLS alert ") + (name != nullptr ? name : std::to_string(alert));
    }
    return "TLS handshake failed";
}

}  // namespace quic
