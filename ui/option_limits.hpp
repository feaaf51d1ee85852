/*
 * Carries the limits and defaults of the settings into the markup as read-only values. When the
 * QML engine creates the singleton, the member initialisers copy the constants from the settings
 * namespace, and the markup reads those copies through the MEMBER properties. CONSTANT gives the
 * properties neither a setter nor a change signal, so the members have to keep their initial
 * values for as long as bindings may read them. No number is written here: a limit or default is
 * changed in the settings header and arrives by recompiling.
 */
#pragma once
// The settings' ranges and defaults for the window markup, so that the options panel shows and clamps what
// the settings file and the command line accept.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "settings/option_limits.hpp"

namespace ui {

// Exposes settings/option_limits.hpp to the window markup as the singleton `OptionLimits`.
class OptionLimits : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double hold_over_low MEMBER hold_over_low CONSTANT)
    Q_PROPERTY(double hold_over_high MEMBER hold_over_high CONSTANT)
    Q_PROPERTY(double ltc_offset_low MEMBER ltc_offset_low CONSTANT)
    Q_PROPERTY(double ltc_offset_high MEMBER ltc_offset_high CONSTANT)
    Q_PROPERTY(int live_code_max_characters MEMBER live_code_max_characters CONSTANT)
    Q_PROPERTY(int artnet_target_max_characters MEMBER artnet_target_max_characters CONSTANT)
    Q_PROPERTY(int status_listen_max_characters MEMBER status_listen_max_characters CONSTANT)
    Q_PROPERTY(int user_bits_max_characters MEMBER user_bits_max_characters CONSTANT)
    Q_PROPERTY(double default_hold_over_s MEMBER default_hold_over_s CONSTANT)
    Q_PROPERTY(bool default_auto_reconnect MEMBER default_auto_reconnect CONSTANT)
    Q_PROPERTY(double default_ltc_offset_ms MEMBER default_ltc_offset_ms CONSTANT)
    Q_PROPERTY(QString default_user_bits MEMBER default_user_bits CONSTANT)
    Q_PROPERTY(bool default_stopped_output_still MEMBER default_stopped_output_still CONSTANT)
    Q_PROPERTY(QString default_drop_frame MEMBER default_drop_frame CONSTANT)
    Q_PROPERTY(bool default_compensate_network_delay MEMBER default_compensate_network_delay CONSTANT)

public:
    using QObject::QObject;

private:
    double hold_over_low = settings::hold_over_range.low;
    double hold_over_high = settings::hold_over_range.high;
    double ltc_offset_low = settings::ltc_offset_range.low;
    double ltc_offset_high = settings::ltc_offset_range.high;
    // The markup's int is signed, hence the casts of the four lengths; a limit must therefore fit
    // in an int.
    int live_code_max_characters = static_cast<int>(settings::max_live_code_chars);
    int artnet_target_max_characters = static_cast<int>(settings::max_artnet_target_chars);
    int status_listen_max_characters = static_cast<int>(settings::max_status_listen_chars);
    int user_bits_max_characters = static_cast<int>(settings::max_user_bits_chars);
    double default_hold_over_s = settings::defaults::hold_over_s;
    bool default_auto_reconnect = settings::defaults::auto_reconnect;
    double default_ltc_offset_ms = settings::defaults::ltc_offset_ms;
    // The length is passed explicitly, so the constant needs no terminating null. Latin-1 turns
    // each byte into one character, which keeps the text intact as long as the default stays
    // within ASCII or Latin-1.
    QString default_user_bits = QString::fromLatin1(settings::defaults::user_bits.data(),
                                                    static_cast<qsizetype>(settings::defaults::user_bits.size()));
    bool default_stopped_output_still = settings::defaults::stopped_output_still;
    QString default_drop_frame = QString::fromLatin1(settings::defaults::drop_frame.data(),
                                                     static_cast<qsizetype>(settings::defaults::drop_frame.size()));
    bool default_compensate_network_delay = settings::defaults::compensate_network_delay;
};

}  // namespace ui
