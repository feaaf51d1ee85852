/*
 * Builds the window from QML markup and gives the program typed access to it. create_window loads
 * the markup, looks up each contract property once and connects the markup's signals to a
 * WindowRelay; the getters and setters then go through the stored property descriptors. A user
 * action travels from a markup signal through a relay slot to the handler installed with one of
 * the on_ methods, while three watched properties take the queued path described at WindowRelay.
 * run() starts that watch, shows the window and blocks in the event loop. Everything here belongs
 * to the thread that created the window.
 */
#include "ui/window.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QJSValue>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <utility>

// The window's markup lives in a static QML module; this pulls its plugin into every program using ui.
Q_IMPORT_QML_PLUGIN(TessalineUiPlugin)

namespace ui {

namespace {

// The ":/" prefix names a Qt resource, so the font is read from the program itself and not from
// the disk.
constexpr const char* readout_font_path = ":/qt/qml/Tessaline/Ui/fonts/SevenSegment.ttf";

// Decodes UTF-8 with an explicit length, so the view need not end in a null character.
QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Index of a contract property, both in property_names and in Window::Private::properties. The
// order must match the name table: gain is 3 and property_names[3] is "gain". Two names in the
// wrong order would still compile, and the accessors would then reach each other's property.
// Inside Window's methods the enumerators are written as Property::gain, because the method of the
// same name hides the plain one.
enum Property : std::size_t {
    tc_live_code,
    current_device_index,
    current_device,
    gain,
    muted,
    timecode_text,
    connection_status,
    frame_rate,
    device_names,
    channel_toggles,
    status_text,
    output_level,
    hold_over_s,
    auto_reconnect,
    ltc_offset_ms,
    artnet_target,
    artnet_note,
    mtc_ports,
    mtc_port,
    mtc_note,
    status_listen,
    status_note,
    user_bits,
    user_bits_note,
    stopped_output_still,
    drop_frame,
    output_verified,
    report_text,
    compensate_network_delay,
    link_details,
    // Must stay last: its value is the number of entries above it and sizes both arrays.
    property_count
};

// clang-format off
constexpr std::array<const char*, property_count> property_names = {
    "tc_live_code",  "current_device_index", "current_device", "gain",           "muted",
    "timecode_text", "connection_status",    "frame_rate",     "device_names",   "channel_toggles",
    "status_text",   "output_level",         "hold_over_s",    "auto_reconnect", "ltc_offset_ms",
    "artnet_target", "artnet_note",          "mtc_ports",      "mtc_port",       "mtc_note",
    "status_listen", "status_note",          "user_bits",      "user_bits_note", "stopped_output_still",
    "drop_frame",    "output_verified",      "report_text",    "compensate_network_delay",
    "link_details"};
// clang-format on

}  // namespace

// Relays the markup's signals to the installed handlers and runs the change watch.
//
// Change watch: the values of muted, tc_live_code and current_device are recorded when the event loop
// starts. A change notification only queues a check for the next event-loop turn (at most one queued per
// property), and the check calls the handler when the value differs from the recorded one. So the handler
// runs after the code that made the change has returned, several changes give one call, and a change back
// to the recorded value gives none.
class WindowRelay : public QObject {
    Q_OBJECT

public:
    // One entry of the change watch. create_window fills in the property, arm() the recorded
    // value, and Window's on_mute_changed, on_tc_live_code_changed or on_device_changed the
    // handler.
    struct Watched {
        QMetaProperty property;
        QVariant recorded;
        std::function<void()> handler;
        // True from the moment a check is queued until that check starts; this is what merges
        // several notifications into one check.
        bool check_queued = false;
    };
    // Index into `watched`; watch_count stays last because it sizes the array.
    enum WatchedProperty : std::size_t { watch_muted, watch_tc_live_code, watch_current_device, watch_count };

    // The root is borrowed, not owned. ~Window destroys the relay before the root, so the pointer
    // stays valid for the relay's whole life.
    explicit WindowRelay(QObject* root) : root_(root) {}

    // The handlers start empty and are set through Window's on_ methods. A signal whose handler is
    // empty is dropped by call().
    std::function<void()> try_connect;
    std::function<void(int)> channel_toggled;
    std::function<void(float)> gain_changed;
    std::function<void(double)> hold_over_changed;
    std::function<void(bool)> auto_reconnect_changed;
    std::function<void(bool)> stopped_output_changed;
    std::function<void(std::string)> drop_frame_changed;
    std::function<void(double)> ltc_offset_changed;
    std::function<void(std::string)> artnet_target_changed;
    std::function<void(std::string)> mtc_port_changed;
    std::function<void(std::string)> status_listen_changed;
    std::function<void()> mtc_ports_wanted;
    std::function<void(std::string)> user_bits_changed;
    std::function<void()> disconnect_requested;
    std::function<void()> report_wanted;
    std::function<void()> report_reset_requested;
    std::function<void(bool)> compensate_network_delay_changed;
    std::array<Watched, watch_count> watched;

    // Takes the present values as the baseline, so whatever the program set up before run() does
    // not count as a change. With muted set to true beforehand, true is recorded, and the first
    // call comes when it turns false. The property descriptors must be filled in by then.
    void arm() {
        for (auto& entry : watched) {
            entry.recorded = entry.property.read(root_);
        }
        armed_ = true;
    }

public slots:
    // create_window connects these slots by their text signature, which is looked up at run time.
    // Renaming one or changing a parameter type means changing its SLOT() text too, or
    // create_window fails. They run directly inside the markup's signal, so a slow handler holds
    // up the window.
    void relay_try_connect() { call(try_connect); }
    void relay_channel_toggled(int index) { call(channel_toggled, index); }
    // The markup's real numbers are doubles; the gain handler takes a float, so the value is
    // narrowed here.
    void relay_gain_changed(double value) { call(gain_changed, static_cast<float>(value)); }
    void relay_hold_over_changed(double seconds) { call(hold_over_changed, seconds); }
    void relay_auto_reconnect_changed(bool enabled) { call(auto_reconnect_changed, enabled); }
    void relay_stopped_output_changed(bool still) { call(stopped_output_changed, still); }
    // Text leaves the toolkit as UTF-8 in a std::string, the counterpart of to_qstring.
    void relay_drop_frame_changed(const QString& choice) { call(drop_frame_changed, choice.toStdString()); }
    void relay_ltc_offset_changed(double milliseconds) { call(ltc_offset_changed, milliseconds); }
    void relay_artnet_target_changed(const QString& target) { call(artnet_target_changed, target.toStdString()); }
    void relay_mtc_port_changed(const QString& port) { call(mtc_port_changed, port.toStdString()); }
    void relay_status_listen_changed(const QString& listen) { call(status_listen_changed, listen.toStdString()); }
    void relay_mtc_ports_wanted() { call(mtc_ports_wanted); }
    void relay_user_bits_changed(const QString& text) { call(user_bits_changed, text.toStdString()); }
    void relay_disconnect_requested() { call(disconnect_requested); }
    void relay_report_wanted() { call(report_wanted); }
    void relay_report_reset_requested() { call(report_reset_requested); }
    void relay_compensate_network_delay_changed(bool enabled) { call(compensate_network_delay_changed, enabled); }
    // These three slots pass no value on. They only report that something happened, and check()
    // reads the property later.
    void muted_changed() { queue_check(watch_muted); }
    void tc_live_code_changed() { queue_check(watch_tc_live_code); }
    void current_device_changed() { queue_check(watch_current_device); }

private:
    // Runs a handler if one is installed. The arguments are taken by value, so a handler never
    // holds a reference into the signal's own data.
    template <class Handler, class... Args>
    static void call(const Handler& handler, Args... args) {
        if (handler) {
            // A copy, so a handler may replace itself while it runs.
            Handler running = handler;
            running(args...);
        }
    }

    // Drops the notification before arm(), and also while a check is already waiting, since that
    // check will read the latest value anyway. If the device goes from A to B to C in one turn,
    // one check is queued and it sees C.
    void queue_check(std::size_t which) {
        if (!armed_ || watched[which].check_queued) {
            return;
        }
        watched[which].check_queued = true;
        // The queued connection postpones the check even though sender and receiver share a
        // thread. Passing `this` as the context makes Qt discard the call if the relay is
        // destroyed first, so the lambda cannot run on a dead relay.
        QMetaObject::invokeMethod(
            this, [this, which] { check(which); }, Qt::QueuedConnection);
    }

    void check(std::size_t which) {
        Watched& entry = watched[which];
        // Cleared before the handler runs, so that a change made by the handler itself can queue a
        // new check.
        entry.check_queued = false;
        QVariant now = entry.property.read(root_);
        if (now == entry.recorded) {
            return;
        }
        // Recorded before the call, so the handler's own writes are compared with the value it was
        // called for. If muted became true and the handler sets it back to false, the next check
        // finds false against true and calls the handler once more.
        entry.recorded = std::move(now);
        call(entry.handler);
    }

    QObject* root_;
    bool armed_ = false;
};

// Holds what depends on the loaded root object. The descriptors belong to the root's meta-object,
// so this part is filled in after the root exists and released before it goes.
struct Window::Private {
    explicit Private(QObject* root) : relay(root) {}

    WindowRelay relay;
    std::array<QMetaProperty, property_count> properties;
};

// The static makes the registration happen once per process and keeps its outcome: later calls
// return the same success or the same error without trying again. addApplicationFont answers -1 on
// failure, hence the test for a negative id.
common::Status register_readout_font() {
    static const int font_id = QFontDatabase::addApplicationFont(QString::fromLatin1(readout_font_path));
    if (font_id < 0) {
        return common::Error{"the read-out font could not be registered"};
    }
    return common::success();
}

// Gives null both when the window is gone and when called from another thread. The thread is
// tested first, so no other thread gets a strong reference through the handle, whose release there
// could run ~Window off the UI thread.
std::shared_ptr<Window> WindowHandle::lock() const {
    if (std::this_thread::get_id() != ui_thread_) {
        return nullptr;
    }
    return window_.lock();
}

// The constructing thread becomes the UI thread that handles are checked against.
Window::Window() : ui_thread_(std::this_thread::get_id()) {}

// Also cleans up after a create_window that failed half way, where some of these pointers are
// still null. Releasing private_ first takes the relay away, so signals sent while the items are
// torn down reach no handler. The list models are released after this body, when the items are
// gone.
Window::~Window() {
    // The items go first: they still refer to the engine and to the list models.
    private_.reset();
    root_.reset();
    engine_.reset();
}

// Builds the window in stages: engine, root object, platform window, property table, signal
// connections. Any failing stage returns an error, and the half-built window is destroyed as the
// local pointer goes out of scope.
common::Result<std::shared_ptr<Window>> create_window(Toolkit&, std::string_view markup) {
    // A missing font only changes the read-out's face; the window still works.
    (void)register_readout_font();

    // Shared ownership from the start is what handle() relies on, since weak_from_this needs an
    // owning shared_ptr.
    std::shared_ptr<Window> window(new Window());
    window->engine_ = std::make_unique<QQmlEngine>();
    // Must precede setData, which resolves the markup's imports.
    window->engine_->addImportPath(QString::fromLatin1(qml_import_path));
    // Declared after `window`, so on each return the component is destroyed before the engine it
    // uses can be.
    QQmlComponent component(window->engine_.get());
    // The markup comes from the bytes given. The URL is the base for relative references and the
    // name shown in error messages.
    component.setData(QByteArray(markup.data(), static_cast<qsizetype>(markup.size())),
                      QUrl(QStringLiteral("qrc:/tessaline/main.qml")));
    std::unique_ptr<QObject> object(component.create());
    // Null covers markup that does not compile as well as a failed creation; errorString carries
    // the reason, trimmed of its trailing line break.
    if (!object) {
        return common::Error{component.errorString().trimmed().toStdString()};
    }
    // `object` still owns the result here, so a root of another type is deleted on the error
    // return.
    auto* root = qobject_cast<QQuickWindow*>(object.get());
    if (root == nullptr) {
        return common::Error{"the window markup did not produce a window"};
    }
    // Ownership moves to root_ in two steps. CppOwnership tells the engine's garbage collector to
    // leave the object alone, because root_ deletes it.
    object.release();
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    window->root_.reset(root);
    // Creates the platform window now, without showing it, so that a failure is reported from here
    // and not first noticed in run().
    root->create();
    if (root->handle() == nullptr) {
        return common::Error{"the platform could not create a window"};
    }

    window->private_ = std::make_unique<Window::Private>(root);
    auto& p = *window->private_;
    const QMetaObject* meta = root->metaObject();
    // The program reads and writes every contract property; a misspelt one would fail silently later.
    for (std::size_t i = 0; i < property_count; ++i) {
        const int index = meta->indexOfProperty(property_names[i]);
        // An unknown name gives index -1. Writability is tested as well because write() ignores
        // the result of a refused write.
        if (index < 0 || !meta->property(index).isWritable()) {
            return common::Error{std::string("the window markup lacks the writable property ") + property_names[i] +
                                 " of the window contract"};
        }
        // Kept by index, so later reads and writes need no lookup by name.
        p.properties[i] = meta->property(index);
    }
    auto& relay = p.relay;
    // Only these three properties are watched. arm() reads them through these descriptors, so a
    // new watch needs an index, a line here, a slot and a connection below.
    relay.watched[WindowRelay::watch_muted].property = p.properties[muted];
    relay.watched[WindowRelay::watch_tc_live_code].property = p.properties[tc_live_code];
    relay.watched[WindowRelay::watch_current_device].property = p.properties[current_device];
    // Text signatures are needed because the signals are declared in the markup and have no C++
    // member to point to. The chain stops at the first connection that fails. The last three are
    // the change signals QML generates for a property, its name followed by "Changed".
    const bool connected =
        QObject::connect(root, SIGNAL(try_connect()), &relay, SLOT(relay_try_connect())) &&
        QObject::connect(root, SIGNAL(channel_toggled(int)), &relay, SLOT(relay_channel_toggled(int))) &&
        QObject::connect(root, SIGNAL(gain_changed(double)), &relay, SLOT(relay_gain_changed(double))) &&
        QObject::connect(root, SIGNAL(hold_over_changed(double)), &relay, SLOT(relay_hold_over_changed(double))) &&
        QObject::connect(root, SIGNAL(auto_reconnect_changed(bool)), &relay,
                         SLOT(relay_auto_reconnect_changed(bool))) &&
        QObject::connect(root, SIGNAL(stopped_output_changed(bool)), &relay,
                         SLOT(relay_stopped_output_changed(bool))) &&
        QObject::connect(root, SIGNAL(drop_frame_changed(QString)), &relay, SLOT(relay_drop_frame_changed(QString))) &&
        QObject::connect(root, SIGNAL(ltc_offset_changed(double)), &relay, SLOT(relay_ltc_offset_changed(double))) &&
        QObject::connect(root, SIGNAL(artnet_target_changed(QString)), &relay,
                         SLOT(relay_artnet_target_changed(QString))) &&
        QObject::connect(root, SIGNAL(mtc_port_changed(QString)), &relay, SLOT(relay_mtc_port_changed(QString))) &&
        QObject::connect(root, SIGNAL(status_listen_changed(QString)), &relay,
                         SLOT(relay_status_listen_changed(QString))) &&
        QObject::connect(root, SIGNAL(mtc_ports_wanted()), &relay, SLOT(relay_mtc_ports_wanted())) &&
        QObject::connect(root, SIGNAL(user_bits_changed(QString)), &relay, SLOT(relay_user_bits_changed(QString))) &&
        QObject::connect(root, SIGNAL(disconnect_requested()), &relay, SLOT(relay_disconnect_requested())) &&
        QObject::connect(root, SIGNAL(report_wanted()), &relay, SLOT(relay_report_wanted())) &&
        QObject::connect(root, SIGNAL(report_reset_requested()), &relay, SLOT(relay_report_reset_requested())) &&
        QObject::connect(root, SIGNAL(compensate_network_delay_changed(bool)), &relay,
                         SLOT(relay_compensate_network_delay_changed(bool))) &&
        QObject::connect(root, SIGNAL(mutedChanged()), &relay, SLOT(muted_changed())) &&
        QObject::connect(root, SIGNAL(tc_live_codeChanged()), &relay, SLOT(tc_live_code_changed())) &&
        QObject::connect(root, SIGNAL(current_deviceChanged()), &relay, SLOT(current_device_changed()));
    if (!connected) {
        return common::Error{"the window markup lacks a signal of the window contract"};
    }
    return window;
}

namespace {

// All the getters below go through here, so they return what the markup holds now, including the
// user's edits; no second copy is kept in C++.
QVariant read(const Window::Private& p, QObject& root, Property which) { return p.properties[which].read(&root); }

// The change watch compares values and does not ask who wrote them, so once run() has armed it, a
// program write to a watched property can also lead to its handler.
void write(Window::Private& p, QObject& root, Property which, const QVariant& value) {
    p.properties[which].write(&root, value);
}

}  // namespace

// Like the other getters, this needs the property table and the root, which exist in any window
// create_window returned.
std::string Window::tc_live_code() const {
    return read(*private_, *root_, Property::tc_live_code).toString().toStdString();
}
void Window::set_tc_live_code(std::string_view code) {
    write(*private_, *root_, Property::tc_live_code, to_qstring(code));
}
int Window::current_device_index() const { return read(*private_, *root_, Property::current_device_index).toInt(); }
void Window::set_current_device_index(int index) { write(*private_, *root_, Property::current_device_index, index); }
std::string Window::current_device() const {
    return read(*private_, *root_, Property::current_device).toString().toStdString();
}
void Window::set_current_device(std::string_view name) {
    write(*private_, *root_, Property::current_device, to_qstring(name));
}
// The markup holds a double. Widening a float is exact, so a gain such as 0.1f that the markup
// leaves unchanged comes back as the same float.
float Window::gain() const { return static_cast<float>(read(*private_, *root_, Property::gain).toDouble()); }
void Window::set_gain(float value) { write(*private_, *root_, Property::gain, static_cast<double>(value)); }
bool Window::muted() const { return read(*private_, *root_, Property::muted).toBool(); }
void Window::set_muted(bool value) { write(*private_, *root_, Property::muted, value); }
std::string Window::timecode_text() const {
    return read(*private_, *root_, Property::timecode_text).toString().toStdString();
}
void Window::set_timecode_text(std::string_view text) {
    write(*private_, *root_, Property::timecode_text, to_qstring(text));
}
int Window::connection_status() const { return read(*private_, *root_, Property::connection_status).toInt(); }
void Window::set_connection_status(int status) { write(*private_, *root_, Property::connection_status, status); }
int Window::frame_rate() const { return read(*private_, *root_, Property::frame_rate).toInt(); }
void Window::set_frame_rate(int fps) { write(*private_, *root_, Property::frame_rate, fps); }
std::string Window::status_text() const {
    return read(*private_, *root_, Property::status_text).toString().toStdString();
}
void Window::set_status_text(std::string_view text) {
    write(*private_, *root_, Property::status_text, to_qstring(text));
}
double Window::output_level() const { return read(*private_, *root_, Property::output_level).toDouble(); }
void Window::set_output_level(double dbfs) { write(*private_, *root_, Property::output_level, dbfs); }
double Window::hold_over_s() const { return read(*private_, *root_, Property::hold_over_s).toDouble(); }
void Window::set_hold_over_s(double seconds) { write(*private_, *root_, Property::hold_over_s, seconds); }
std::string Window::report_text() const {
    return read(*private_, *root_, Property::report_text).toString().toStdString();
}
void Window::set_report_text(std::string_view text) {
    write(*private_, *root_, Property::report_text, to_qstring(text));
}
std::string Window::link_details() const {
    return read(*private_, *root_, Property::link_details).toString().toStdString();
}
void Window::set_link_details(std::string_view text) {
    write(*private_, *root_, Property::link_details, to_qstring(text));
}
bool Window::output_verified() const { return read(*private_, *root_, Property::output_verified).toBool(); }
void Window::set_output_verified(bool verified) { write(*private_, *root_, Property::output_verified, verified); }
bool Window::auto_reconnect() const { return read(*private_, *root_, Property::auto_reconnect).toBool(); }
void Window::set_auto_reconnect(bool enabled) { write(*private_, *root_, Property::auto_reconnect, enabled); }
bool Window::stopped_output_still() const { return read(*private_, *root_, Property::stopped_output_still).toBool(); }
void Window::set_stopped_output_still(bool still) { write(*private_, *root_, Property::stopped_output_still, still); }
std::string Window::drop_frame() const {
    return read(*private_, *root_, Property::drop_frame).toString().toStdString();
}
void Window::set_drop_frame(std::string_view choice) {
    write(*private_, *root_, Property::drop_frame, to_qstring(choice));
}
double Window::ltc_offset_ms() const { return read(*private_, *root_, Property::ltc_offset_ms).toDouble(); }
void Window::set_ltc_offset_ms(double milliseconds) { write(*private_, *root_, Property::ltc_offset_ms, milliseconds); }
bool Window::compensate_network_delay() const {
    return read(*private_, *root_, Property::compensate_network_delay).toBool();
}
void Window::set_compensate_network_delay(bool enabled) {
    write(*private_, *root_, Property::compensate_network_delay, enabled);
}

std::string Window::artnet_target() const {
    return read(*private_, *root_, Property::artnet_target).toString().toStdString();
}
void Window::set_artnet_target(std::string_view target) {
    write(*private_, *root_, Property::artnet_target, to_qstring(target));
}
std::string Window::artnet_note() const {
    return read(*private_, *root_, Property::artnet_note).toString().toStdString();
}
void Window::set_artnet_note(std::string_view note) {
    write(*private_, *root_, Property::artnet_note, to_qstring(note));
}

std::string Window::status_listen() const {
    return read(*private_, *root_, Property::status_listen).toString().toStdString();
}
void Window::set_status_listen(std::string_view listen) {
    write(*private_, *root_, Property::status_listen, to_qstring(listen));
}
std::string Window::status_note() const {
    return read(*private_, *root_, Property::status_note).toString().toStdString();
}
void Window::set_status_note(std::string_view note) {
    write(*private_, *root_, Property::status_note, to_qstring(note));
}

// The property can hold two kinds of value: the QStringList written by set_mtc_ports, or a
// JavaScript array. The array is first turned into a plain variant list, and toStringList then
// handles both. A value that cannot be converted gives an empty result.
std::vector<std::string> Window::mtc_ports() const {
    QVariant value = read(*private_, *root_, Property::mtc_ports);
    if (value.metaType() == QMetaType::fromType<QJSValue>()) {  // a list the markup made itself
        value = value.value<QJSValue>().toVariant();
    }
    std::vector<std::string> ports;
    for (const QString& port : value.toStringList()) {
        ports.push_back(port.toStdString());
    }
    return ports;
}
// Builds the whole list first and writes it once, so the markup sees a complete list in the given
// order. An empty vector clears the list.
void Window::set_mtc_ports(const std::vector<std::string>& ports) {
    QStringList list;
    for (const std::string& port : ports) {
        list.push_back(to_qstring(port));
    }
    write(*private_, *root_, Property::mtc_ports, list);
}
std::string Window::mtc_port() const { return read(*private_, *root_, Property::mtc_port).toString().toStdString(); }
void Window::set_mtc_port(std::string_view port) { write(*private_, *root_, Property::mtc_port, to_qstring(port)); }
std::string Window::mtc_note() const { return read(*private_, *root_, Property::mtc_note).toString().toStdString(); }
void Window::set_mtc_note(std::string_view note) { write(*private_, *root_, Property::mtc_note, to_qstring(note)); }
std::string Window::user_bits() const { return read(*private_, *root_, Property::user_bits).toString().toStdString(); }
void Window::set_user_bits(std::string_view text) { write(*private_, *root_, Property::user_bits, to_qstring(text)); }
std::string Window::user_bits_note() const {
    return read(*private_, *root_, Property::user_bits_note).toString().toStdString();
}
void Window::set_user_bits_note(std::string_view note) {
    write(*private_, *root_, Property::user_bits_note, to_qstring(note));
}

// The order matters: the markup is pointed at the new model before device_names_ gives up the old
// one, whose last reference this may be. The markup gets a plain pointer, so device_names_ has to
// keep the model alive, and CppOwnership leaves its deletion to the shared pointer.
void Window::set_device_names(std::shared_ptr<TextListModel> model) {
    QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
    write(*private_, *root_, Property::device_names, QVariant::fromValue<QObject*>(model.get()));
    device_names_ = std::move(model);
}

// Keeps the same order as set_device_names: write the new model first, then let go of the old one.
void Window::set_channel_toggles(std::shared_ptr<ToggleListModel> model) {
    QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
    write(*private_, *root_, Property::channel_toggles, QVariant::fromValue<QObject*>(model.get()));
    channel_toggles_ = std::move(model);
}

// Each on_ method replaces the previous handler, and an empty function switches the signal off.
// Handlers run on the UI thread; those up to on_report_reset_requested run while the markup is
// still sending its signal.
void Window::on_try_connect(std::function<void()> handler) { private_->relay.try_connect = std::move(handler); }
void Window::on_channel_toggled(std::function<void(int)> handler) {
    private_->relay.channel_toggled = std::move(handler);
}
void Window::on_gain_changed(std::function<void(float)> handler) { private_->relay.gain_changed = std::move(handler); }
void Window::on_hold_over_changed(std::function<void(double)> handler) {
    private_->relay.hold_over_changed = std::move(handler);
}
void Window::on_auto_reconnect_changed(std::function<void(bool)> handler) {
    private_->relay.auto_reconnect_changed = std::move(handler);
}
void Window::on_stopped_output_changed(std::function<void(bool)> handler) {
    private_->relay.stopped_output_changed = std::move(handler);
}
void Window::on_drop_frame_changed(std::function<void(std::string)> handler) {
    private_->relay.drop_frame_changed = std::move(handler);
}
void Window::on_ltc_offset_changed(std::function<void(double)> handler) {
    private_->relay.ltc_offset_changed = std::move(handler);
}
void Window::on_compensate_network_delay_changed(std::function<void(bool)> handler) {
    private_->relay.compensate_network_delay_changed = std::move(handler);
}
void Window::on_artnet_target_changed(std::function<void(std::string)> handler) {
    private_->relay.artnet_target_changed = std::move(handler);
}
void Window::on_mtc_port_changed(std::function<void(std::string)> handler) {
    private_->relay.mtc_port_changed = std::move(handler);
}
void Window::on_status_listen_changed(std::function<void(std::string)> handler) {
    private_->relay.status_listen_changed = std::move(handler);
}
void Window::on_mtc_ports_wanted(std::function<void()> handler) {
    private_->relay.mtc_ports_wanted = std::move(handler);
}
void Window::on_user_bits_changed(std::function<void(std::string)> handler) {
    private_->relay.user_bits_changed = std::move(handler);
}
void Window::on_disconnect_requested(std::function<void()> handler) {
    private_->relay.disconnect_requested = std::move(handler);
}
void Window::on_report_wanted(std::function<void()> handler) { private_->relay.report_wanted = std::move(handler); }
void Window::on_report_reset_requested(std::function<void()> handler) {
    private_->relay.report_reset_requested = std::move(handler);
}
// This handler and the next two belong to the change watch: they run in a later event-loop turn
// and get no argument, so they read the current value through the getter.
void Window::on_mute_changed(std::function<void()> handler) {
    private_->relay.watched[WindowRelay::watch_muted].handler = std::move(handler);
}
void Window::on_tc_live_code_changed(std::function<void()> handler) {
    private_->relay.watched[WindowRelay::watch_tc_live_code].handler = std::move(handler);
}
void Window::on_device_changed(std::function<void()> handler) {
    private_->relay.watched[WindowRelay::watch_current_device].handler = std::move(handler);
}

// The handle does not keep the window alive. It carries its own copy of the thread id, so lock()
// can refuse a wrong thread without touching the window.
WindowHandle Window::handle() { return WindowHandle(weak_from_this(), ui_thread_); }

// Blocks until the event loop ends. The window object survives the call and is only hidden
// afterwards, so its properties can still be read.
common::Status Window::run() {
    // Armed before show(), so a change made while the window appears is already compared with the
    // recorded values.
    private_->relay.arm();
    root_->show();
    const int code = QGuiApplication::exec();
    root_->hide();
    // A normal quit gives 0. If the application exits with 3, the error reads "the event loop
    // ended with code 3".
    if (code != 0) {
        return common::Error{"the event loop ended with code " + std::to_string(code)};
    }
    return common::success();
}

}  // namespace ui

#include "window.moc"
