#include "app/shell/shell.hpp"

#include "common/logging.hpp"
#include "app/core/channels.hpp"

namespace app {

ShellPorts system_ports(std::function<void(std::string live_code)> start_session) {
    return ShellPorts{
        [] { return list_output_devices(); },
        [](std::string_view name) { return find_output_device(name); },
        [](const OutputDevice& device, std::shared_ptr<LiveTimecodeState> live, std::shared_ptr<MuteCell> mute,
           std::shared_ptr<ChannelMaskCell> mask, std::shared_ptr<GainCell> gain) {
            return start_audio_stream(device, std::move(live), std::move(mute), std::move(mask), std::move(gain));
        },
        [](const settings::Settings& record) { record.save(); },
        std::move(start_session),
    };
}

void restore_cells(Shell& shell, settings::Settings saved) {
    shell.mute_cell = std::make_shared<MuteCell>(false);
    // A saved mask of 0 would start silent on every channel; the first channel is the useful default.
    shell.channel_mask_cell = std::make_shared<ChannelMaskCell>(saved.channel_mask != 0 ? saved.channel_mask : 1);
    shell.gain_cell = std::make_shared<GainCell>(saved.gain);
    shell.settings_cell = std::make_shared<settings::Settings>(std::move(saved));
}

void seed_window(Shell& shell, ui::Window& window) {
    window.set_tc_live_code(shell.settings_cell->tc_live_code);
    shell.device_list_model = std::make_shared<ui::TextListModel>();
    shell.channel_model = std::make_shared<ui::ToggleListModel>();
    for (const auto& name : shell.ports.list_output_devices()) {
        shell.device_list_model->append(name);
    }
    window.set_device_names(shell.device_list_model);
    window.set_channel_toggles(shell.channel_model);
    window.set_muted(shell.mute_cell->load());
    window.set_gain(shell.gain_cell->load());
}

std::unique_ptr<ui::RepeatingTimer> start_device_scan(const Shell& shell) {
    return std::make_unique<ui::RepeatingTimer>(
        device_scan_period, [model = shell.device_list_model, list = shell.ports.list_output_devices] {
            model->replace_all(list());
        });
}

namespace {

// Starts the device's stream with the shell's cells and puts it into the slot; yields its channel count.
common::Result<std::size_t> start_into_slot(const Shell& shell, const OutputDevice& device) {
    auto started = shell.ports.start_audio_stream(device, shell.live, shell.mute_cell, shell.channel_mask_cell,
                                                  shell.gain_cell);
    if (!started) {
        return started.error();
    }
    const std::size_t channels = started->channel_count;
    shell.stream_slot->emplace(std::move(started->stream));
    return channels;
}

}  // namespace

void restart_saved_device(Shell& shell, ui::Window& window) {
    shell.stream_slot = std::make_shared<StreamSlot>();

    const auto& saved_name = shell.settings_cell->device_name;
    if (!saved_name) {
        return;
    }
    const auto device = shell.ports.find_output_device(*saved_name);
    if (!device) {
        return;  // the device may come back; its name stays saved
    }
    const std::string device_text = device->display_text;
    const auto started = start_into_slot(shell, *device);
    if (!started) {
        common::logger(common::target_app)->error("saved audio stream failed: {}", started.error_text());
    } else {
        const std::size_t channels = *started;
        const std::uint64_t mask = clamp_mask_to_device(shell.channel_mask_cell->load(), channels);
        shell.channel_mask_cell->store(mask);
        shell.channel_model->replace_all(toggles_for_mask(mask, channels));
    }
    if (device_text.empty()) {
        return;
    }
    const auto& model = *shell.device_list_model;
    for (int row = 0; row < model.row_count(); ++row) {
        if (model.text(row) == device_text) {
            window.set_current_device_index(row);
            break;
        }
    }
    window.set_current_device(device_text);
}

namespace {

std::vector<bool> current_toggles(const ui::ToggleListModel& model) {
    std::vector<bool> toggles(static_cast<std::size_t>(model.row_count()));
    for (int row = 0; row < model.row_count(); ++row) {
        toggles[static_cast<std::size_t>(row)] = model.is_on(row);
    }
    return toggles;
}

}  // namespace

void install_handlers(const Shell& shell, ui::Window& window) {
    const ui::WindowHandle handle = window.handle();

    window.on_try_connect([handle, start_session = shell.ports.start_session] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        std::string code = window->tc_live_code();
        if (code.empty()) {
            return;
        }
        start_session(std::move(code));
    });

    window.on_device_changed([handle, shell] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        const std::string name = window->current_device();
        shell.stream_slot->reset();  // the old device goes silent before anything else is looked at
        if (name.empty()) {
            return;
        }
        const auto device = shell.ports.find_output_device(name);
        if (!device) {
            common::logger(common::target_app)->warn("device not found: {}", name);
            return;
        }
        shell.channel_mask_cell->store(1);
        const auto started = start_into_slot(shell, *device);
        if (!started) {
            common::logger(common::target_app)->error("failed to start audio stream: {}", started.error_text());
        } else {
            const std::size_t channels = *started;
            std::vector<bool> toggles(channels, false);
            if (channels > 0) {
                toggles[0] = true;
            }
            shell.channel_model->replace_all(toggles);
        }
        shell.settings_cell->device_name = name;
        shell.settings_cell->channel_mask = shell.channel_mask_cell->load();
        shell.ports.save_settings(*shell.settings_cell);
    });

    window.on_channel_toggled([shell](int index) {
        auto& model = *shell.channel_model;
        model.flip(index);  // an index outside the rows changes nothing, and the mask is still saved
        const std::uint64_t mask = mask_from_toggles(current_toggles(model));
        shell.channel_mask_cell->store(mask);
        shell.settings_cell->channel_mask = mask;
        shell.ports.save_settings(*shell.settings_cell);
    });

    window.on_mute_changed([handle, mute = shell.mute_cell] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        mute->store(window->muted(), std::memory_order_seq_cst);
    });

    window.on_gain_changed([shell](float value) {
        shell.gain_cell->store(value);  // the render callback limits it
        shell.settings_cell->gain = value;
        shell.ports.save_settings(*shell.settings_cell);
    });

    window.on_tc_live_code_changed([handle, shell] {
        const auto window = handle.lock();
        if (!window) {
            return;
        }
        shell.settings_cell->tc_live_code = window->tc_live_code();
        shell.ports.save_settings(*shell.settings_cell);
    });
}

}  // namespace app
