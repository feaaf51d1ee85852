#include "ui/toolkit.hpp"

#include <QGuiApplication>
#include <QIcon>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#if defined(Q_OS_LINUX)
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#endif

namespace ui {

namespace {

#if defined(Q_OS_LINUX)
// Qt's X11 platform aborts the process when it cannot reach the display, so try the connection first with
// the same library (the one Qt's X11 platform uses).
common::Status probe_x_display(const QByteArray& display) {
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed) {
        return common::Error{"cannot connect to the X display \"" + display.toStdString() + "\""};
    }
    return common::success();
}
#endif

}  // namespace

Toolkit::Toolkit(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    arguments_.insert(arguments_.begin(), "TessalineConnector");
    for (std::string& argument : arguments_) {
        argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(arguments_.size());
}

Toolkit::~Toolkit() = default;

std::vector<std::string> Toolkit::unused_arguments() const {
    std::vector<std::string> unused;
    for (int i = 1; i < argc_; ++i) {
        unused.emplace_back(argv_[static_cast<std::size_t>(i)]);
    }
    return unused;
}

namespace {

// A toolkit option given on the command line (-platform offscreen, also spelt --platform) wins over its
// environment variable, as in the toolkit itself.
QByteArray option_or_environment(const std::vector<std::string>& arguments, std::string_view option,
                                 const char* variable) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (name.size() > option.size() && name.ends_with(option) &&
            (name.substr(0, name.size() - option.size()) == "-" ||
             name.substr(0, name.size() - option.size()) == "--")) {
            return QByteArray::fromStdString(arguments[i + 1]);
        }
    }
    return qgetenv(variable);
}

// The icon of the installed desktop theme when there is one, else the copies built into the program.
QIcon application_icon() {
    QIcon built_in;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        built_in.addFile(QStringLiteral(":/tessaline/icons/%1.png").arg(size), QSize(size, size));
    }
    return QIcon::fromTheme(QString::fromLatin1(application_id), built_in);
}

QtMessageHandler previous_message_handler = nullptr;

void exit_on_fatal_start(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (previous_message_handler != nullptr) {
            previous_message_handler(type, context, message);
        }
        return;
    }
    const QString first_line = message.section(QLatin1Char('\n'), 0, 0);
    std::fprintf(stderr, "Error: the window system could not be started: %s\n", first_line.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

common::Result<std::unique_ptr<Toolkit>> start_toolkit(std::vector<std::string> arguments) {
    if (QGuiApplication::instance() != nullptr) {
        return common::Error{"the toolkit is already started in this process"};
    }
#if defined(Q_OS_LINUX)
    // Without a display the toolkit would abort the process; report it as an error instead.
    const QByteArray platform = option_or_environment(arguments, "platform", "QT_QPA_PLATFORM");
    const QByteArray display = option_or_environment(arguments, "display", "DISPLAY");
    if (platform.isEmpty() && display.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return common::Error{"no display: none of DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set"};
    }
    if (platform.startsWith("xcb") && display.isEmpty()) {
        return common::Error{"no display: -platform xcb needs DISPLAY or -display"};
    }
    if ((platform.isEmpty() || platform.startsWith("xcb")) && !display.isEmpty()) {
        if (auto reachable = probe_x_display(display); !reachable.ok()) {
            return reachable.error();
        }
    }
#endif
    std::unique_ptr<Toolkit> toolkit(new Toolkit(std::move(arguments)));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(application_id));
    // Any other platform that cannot start (a Wayland compositor that is gone, an unknown plugin) ends
    // the process in the toolkit's fatal handler: say why and exit 1 there rather than abort.
    previous_message_handler = qInstallMessageHandler(exit_on_fatal_start);
    toolkit->application_ = std::make_unique<QGuiApplication>(toolkit->argc_, toolkit->argv_.data());
    qInstallMessageHandler(previous_message_handler);
    QGuiApplication::setWindowIcon(application_icon());
    return toolkit;
}

namespace {

#if defined(Q_OS_LINUX)
// Whether the X server lets clients render on a GPU. Without DRI3 or DRI2 (Xvfb, a remote display) every
// OpenGL context is rasterised on the CPU; asking the server spares loading the GL driver (tens of MB
// that would stay resident) only to learn that.
bool x_server_offers_direct_rendering(xcb_connection_t* connection) {
    for (const std::string_view name : {std::string_view("DRI3"), std::string_view("DRI2")}) {
        const auto cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(name.size()), name.data());
        std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection, cookie, nullptr), &std::free);
        if (reply && reply->present) {
            return true;
        }
    }
    return false;
}
#endif

}  // namespace

common::Status select_renderer(Toolkit&) {
    auto fall_back = [](const char* reason) -> common::Status {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return common::Error{reason};
    };
#if defined(Q_OS_LINUX)
    // Other platforms (offscreen, Wayland) answer with no X connection.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 != nullptr && x11->connection() != nullptr) {
        if (!x_server_offers_direct_rendering(x11->connection())) {
            return fall_back(
                "the X server offers no direct rendering (neither DRI3 nor DRI2), so OpenGL "
                "would be rasterised on the CPU");
        }
    }
#endif
    QOpenGLContext context;
    if (!context.create()) {
        return fall_back("no OpenGL context could be created");
    }
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid()) {
        return fall_back("no offscreen OpenGL surface could be created");
    }
    if (!context.makeCurrent(&surface)) {
        return fall_back("the OpenGL context could not be made current");
    }
    const auto* renderer_name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const std::string gl_renderer = renderer_name != nullptr ? renderer_name : "";
    context.doneCurrent();
    // A rasteriser on the CPU draws the window at about twice the CPU cost of the software renderer.
    for (const char* cpu_rasteriser : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
        if (gl_renderer.find(cpu_rasteriser) != std::string::npos) {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            return common::Error{"OpenGL is rasterised on the CPU (" + gl_renderer + ")"};
        }
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    return common::success();
}

}  // namespace ui
