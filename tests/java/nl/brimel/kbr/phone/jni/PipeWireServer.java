package nl.brimel.kbr.phone.jni;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A PipeWire sound server of the test's own (see SoundServer), as Debian 12's desktops run it: the
 * pipewire daemon with one null sink, and WirePlumber as its session manager, which makes the sink the
 * default and links the streams of programs to it. Both read configuration files of the test's own
 * alone (PIPEWIRE_CONFIG_DIR, WIREPLUMBER_CONFIG_DIR): nothing looks for sound cards, cameras or
 * Bluetooth, nothing is kept between runs.
 */
final class PipeWireServer extends SoundServer {
    /** Where scripts/install-deps.sh puts the ALSA plugin where pipewire-alsa is not installed. */
    static final String PLUGIN_DIR = "/usr/local/lib/kbr/alsa-lib";
    private static final String REMOTE = "pipewire-0";

    private final File socket;
    private final File wireplumberConfig;
    private final File wireplumberLog;
    private boolean managed;

    /** Why the server cannot run here (a program or the ALSA plugin missing); null when it can. */
    static String missing() {
        if (which("pipewire") == null || which("pw-record") == null || which("pw-dump") == null) {
            return "pipewire and its tools are not installed (Debian: pipewire-bin)";
        }
        if (which("wireplumber") == null || which("wpctl") == null) {
            return "WirePlumber is not installed (Debian: wireplumber)";
        }
        if (alsaPlugin("pcm_pipewire", PLUGIN_DIR) == null || alsaPlugin("ctl_pipewire", PLUGIN_DIR) == null) {
            return "PipeWire's ALSA plugin is not installed (Debian: pipewire-alsa; scripts/install-deps.sh puts it in "
                + PLUGIN_DIR + ")";
        }
        return null;
    }

    /** Starts the daemon in dir (made anew); ready() starts the session manager and tells when both answer. */
    PipeWireServer(File dir) throws IOException {
        super(dir, "kbr-pw", "pipewire.log");
        socket = new File(runtime, REMOTE);
        File config = new File(dir, "pipewire");
        // The daemon: the protocol, the factories of client nodes, adapters and links, the session
        // manager's interfaces, no real time and no portal; the sink a stereo one at 48 kHz. The graph's
        // quantum as Debian sets it: down to 16 frames, in a virtual machine not below 1024.
        String libs =
            "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }";
        write(new File(config, "pipewire.conf"),
              "context.properties = { core.daemon = true  core.name = " + REMOTE + "  default.clock.rate = 48000",
              "  default.clock.min-quantum = 16  vm.overrides = { default.clock.min-quantum = 1024 } }",
              libs,
              "context.modules = [",
              "  { name = libpipewire-module-protocol-native }",
              "  { name = libpipewire-module-metadata }",
              "  { name = libpipewire-module-client-node }",
              "  { name = libpipewire-module-access }",
              "  { name = libpipewire-module-adapter }",
              "  { name = libpipewire-module-link-factory }",
              "  { name = libpipewire-module-session-manager }",
              "]",
              "context.objects = [",
              "  { factory = adapter args = { factory.name = support.null-audio-sink  node.name = " + SINK
                  + "  node.description = Echo  media.class = Audio/Sink  audio.position = [ FL FR ]"
                  + "  audio.rate = 48000 } }",
              "]");
        // Its clients (the tools, the ALSA plugin, WirePlumber): the same without the daemon's parts.
        String modules = "  { name = libpipewire-module-protocol-native }  { name = libpipewire-module-client-node }"
                         + "  { name = libpipewire-module-adapter }  { name = libpipewire-module-metadata }";
        String[] client = {libs, "context.modules = [", modules, "]"};
        write(new File(config, "client.conf"), client);
        write(new File(config, "client-rt.conf"), client);
        // WirePlumber: the default nodes (not stored) and the policy that links a stream to its target.
        wireplumberConfig = new File(dir, "wireplumber");
        write(new File(wireplumberConfig, "wireplumber.conf"),
              "context.properties = { log.level = 2  wireplumber.script-engine = lua-scripting }",
              libs,
              "context.modules = [",
              modules,
              "  { name = libpipewire-module-session-manager }",
              "]",
              "wireplumber.components = [",
              "  { name = libwireplumber-module-lua-scripting, type = module }",
              "  { name = kbr.lua, type = config/lua }",
              "]");
        write(new File(wireplumberConfig, "kbr.lua"),
              "components = {}",
              "local function module(name, args)",
              "  table.insert(components, { \"libwireplumber-module-\" .. name, type = \"module\", args = args })",
              "end",
              "module(\"metadata\")",
              "module(\"default-nodes\", { [\"use-persistent-storage\"] = false, [\"auto-echo-cancel\"] = false })",
              "module(\"default-nodes-api\")",
              "module(\"si-node\")",
              "module(\"si-audio-adapter\")",
              "module(\"si-standard-link\")",
              "module(\"si-audio-endpoint\")",
              "table.insert(components, { \"create-item.lua\", type = \"script/lua\", args = {} })",
              "table.insert(components, { \"policy-node.lua\", type = \"script/lua\", args = { move = true, follow = true } })");
        wireplumberLog = new File(dir, "wireplumber.log");
        // The clients: this server only (whatever XDG_RUNTIME_DIR they have), with its configuration.
        clientEnv.put("PIPEWIRE_RUNTIME_DIR", runtime.getPath());
        clientEnv.put("PIPEWIRE_REMOTE", REMOTE);
        clientEnv.put("PIPEWIRE_CONFIG_DIR", config.getPath());

        Map<String, String> env = serverEnv();
        env.putAll(clientEnv);
        // The graph's changes (its quantum) are in the log, for latencies().
        env.put("PIPEWIRE_DEBUG", "2,pw.context:4,pw.node:3");
        startServer(List.of(which("pipewire").getPath()), env, log);
    }

    @Override
    protected String[] alsaPcm() {
        return new String[] {"type pipewire", "playback_node \"" + SINK + "\"", "capture_node \"" + SINK + "\""};
    }

    @Override
    protected String alsaCtl() { return "type pipewire"; }

    /** The plugin from PLUGIN_DIR where the package's is missing (ALSA looks for it in its own folder only). */
    @Override
    protected String[] alsaTypes() {
        return new String[] {"pcm_type.pipewire { lib \"" + alsaPlugin("pcm_pipewire", PLUGIN_DIR) + "\" }",
                             "ctl_type.pipewire { lib \"" + alsaPlugin("ctl_pipewire", PLUGIN_DIR) + "\" }"};
    }

    @Override
    protected boolean answers() throws Exception {
        // WirePlumber gives up when the daemon does not answer: it starts once the socket is there.
        if (!managed && socket.exists()) {
            Map<String, String> env = serverEnv();
            env.putAll(clientEnv);
            env.put("WIREPLUMBER_CONFIG_DIR", wireplumberConfig.getPath());
            startServer(List.of(which("wireplumber").getPath()), env, wireplumberLog);
            managed = true;
        }
        return managed && run(5000, "wpctl", "inspect", "@DEFAULT_AUDIO_SINK@").contains("node.name = \"" + SINK);
    }

    @Override
    String logTail() {
        return tail(log) + " || wireplumber: " + tail(wireplumberLog);
    }

    /**
     * Both channels, of which WavFile reads the first: a program hears the sink's two channels as they
     * are, while PipeWire's mix of them into one is their sum less 3 dB, 3 dB above either.
     */
    @Override
    Process record(File wav, int rate) throws IOException {
        return client(new File(dir, "pw-record.log"), "pw-record", "--target", SINK, "--rate", String.valueOf(rate),
                      "--channels", "2", "--format", "s16", wav.getPath());
    }

    /**
     * The latency each stream of the ALSA plugin ("PipeWire ALSA [java]") asked for (node.latency, from
     * the plugin's period), and the quantum the graph runs at (the daemon's log), with the number of
     * cycles the daemon found a client too slow for.
     */
    @Override
    List<String> latencies() throws Exception {
        List<String> out = new ArrayList<>();
        // pw-dump's objects, one at a time: each starts at an indent of two.
        for (String object : run(5000, "pw-dump").split("\n  \\{")) {
            if (object.contains("\"type\": \"PipeWire:Interface:Node\"")
                && object.contains("\"application.name\": \"PipeWire ALSA")) {
                out.add(field(object, "node.name") + ": node.latency " + field(object, "node.latency")
                        + ", state " + field(object, "state"));
            }
        }
        String text = new String(Files.readAllBytes(log.toPath()), StandardCharsets.UTF_8);
        Matcher m = Pattern.compile("driver \\S+ running:1 .*quantum:(\\d+) '" + SINK + "'").matcher(text);
        String quantum = "unknown";
        while (m.find()) {
            quantum = m.group(1);
        }
        int slow = text.split("too slow", -1).length - 1;
        out.add("graph: quantum " + quantum + " of 48000 Hz, clients too slow " + slow + " times");
        return out;
    }

    private static String field(String json, String name) {
        Matcher m = Pattern.compile("\"" + Pattern.quote(name) + "\": \"?([^\",\n]*)").matcher(json);
        return m.find() ? m.group(1) : "?";
    }
}
