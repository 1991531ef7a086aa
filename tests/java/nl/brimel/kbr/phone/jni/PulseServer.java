package nl.brimel.kbr.phone.jni;

import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A PulseAudio sound server of the test's own, as a desktop's: Debian's pulseaudio with one null sink
 * (its monitor the default source), its socket, runtime, state and configuration in folders of its
 * own, started without the user's or the machine's configuration scripts, without real time and
 * without any D-Bus. It ends with close (or, through setpriv's parent-death signal, with the JVM).
 * Programs reach it through the environment it gives them: ALSA's default device is then its plugin.
 */
final class PulseServer implements AutoCloseable {
    static final String SINK = "kbr_echo";
    static final String MONITOR = SINK + ".monitor";
    private static final String[] ALSA_PLUGIN_DIRS = {"/usr/lib/x86_64-linux-gnu/alsa-lib",
                                                      "/usr/lib/aarch64-linux-gnu/alsa-lib", "/usr/lib64/alsa-lib",
                                                      "/usr/lib/alsa-lib"};

    private final File dir;
    private final File runtime;
    private final File socket;
    private final File log;
    private final Process process;
    private final Map<String, String> clientEnv = new HashMap<>();

    /** Why the server cannot run here (a program or the ALSA plugin missing); null when it can. */
    static String missing() {
        if (which("pulseaudio") == null) {
            return "pulseaudio is not installed (Debian: pulseaudio)";
        }
        if (which("pactl") == null || which("parec") == null) {
            return "pactl and parec are not installed (Debian: pulseaudio-utils)";
        }
        if (alsaPlugin("pcm_pulse") == null || alsaPlugin("ctl_pulse") == null) {
            return "ALSA's pulse plugin is not installed (Debian: libasound2-plugins)";
        }
        return null;
    }

    static File which(String program) {
        for (String d : System.getenv().getOrDefault("PATH", "/usr/bin:/bin").split(":")) {
            File f = new File(d, program);
            if (f.canExecute()) {
                return f;
            }
        }
        return null;
    }

    private static File alsaPlugin(String name) {
        for (String d : ALSA_PLUGIN_DIRS) {
            File f = new File(d, "libasound_module_" + name + ".so");
            if (f.isFile()) {
                return f;
            }
        }
        return null;
    }

    /** Starts the server in dir (made anew); ready() tells when it answers. */
    PulseServer(File dir) throws IOException {
        this.dir = dir;
        dir.mkdirs();
        // A socket's path has room for 107 bytes: the runtime folder is a short one of its own.
        runtime = Files.createTempDirectory("kbr-pulse").toFile();
        socket = new File(runtime, "native");
        log = new File(dir, "pulseaudio.log");
        File home = new File(dir, "home");
        File config = new File(home, "config");
        File state = new File(dir, "state");
        config.mkdirs();
        state.mkdirs();
        File script = new File(dir, "server.pa");
        try (PrintWriter w = new PrintWriter(script, StandardCharsets.UTF_8)) {
            w.println("load-module module-null-sink sink_name=" + SINK + " rate=48000"
                      + " sink_properties=device.description=Echo");
            w.println("load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket);
            w.println("set-default-sink " + SINK);
            w.println("set-default-source " + MONITOR);
        }
        File clientConf = new File(dir, "client.conf");
        try (PrintWriter w = new PrintWriter(clientConf, StandardCharsets.UTF_8)) {
            w.println("autospawn = no");
            w.println("default-server = unix:" + socket);
            w.println("cookie-file = " + new File(dir, "cookie"));
        }
        // The clients: this server only, its sink and monitor, nothing spawned, no file in the user's home.
        clientEnv.put("PULSE_SERVER", "unix:" + socket);
        clientEnv.put("PULSE_SINK", SINK);
        clientEnv.put("PULSE_SOURCE", MONITOR);
        clientEnv.put("PULSE_CLIENTCONFIG", clientConf.getPath());
        clientEnv.put("PULSE_COOKIE", new File(dir, "cookie").getPath());
        clientEnv.put("XDG_CONFIG_HOME", config.getPath());

        List<String> command = new ArrayList<>();
        File setpriv = which("setpriv");
        if (setpriv != null) {
            command.addAll(List.of(setpriv.getPath(), "--pdeathsig", "TERM"));
        }
        // As root too (a warning, not --system, which would use the machine's folders and bus).
        command.addAll(List.of(which("pulseaudio").getPath(), "-n", "-F", script.getPath(), "--daemonize=no",
                               "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "--realtime=no",
                               "--high-priority=no", "--system=false", "--log-target=stderr"));
        ProcessBuilder pb = new ProcessBuilder(command);
        Map<String, String> env = pb.environment();
        env.clear();
        env.put("PATH", System.getenv().getOrDefault("PATH", "/usr/bin:/bin"));
        env.put("LANG", "C");
        env.put("HOME", home.getPath());
        env.put("XDG_CONFIG_HOME", config.getPath());
        env.put("XDG_RUNTIME_DIR", runtime.getPath());
        env.put("PULSE_RUNTIME_PATH", runtime.getPath());
        env.put("PULSE_STATE_PATH", state.getPath());
        env.put("PULSE_CLIENTCONFIG", clientConf.getPath());
        // No bus: neither the user's session nor the machine's system bus (rtkit) is asked.
        env.put("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + new File(runtime, "no-bus"));
        env.put("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + new File(runtime, "no-bus"));
        pb.redirectErrorStream(true);
        pb.redirectOutput(log);
        pb.redirectInput(ProcessBuilder.Redirect.PIPE);
        process = pb.start();
    }

    /** The environment of a client of this server (pactl, parec, a program on ALSA's pulse plugin). */
    Map<String, String> clientEnv() { return new HashMap<>(clientEnv); }

    /**
     * The environment of a program whose ALSA default device is this server's plugin (playback to the
     * sink, capture from its monitor), named description, with an ALSA configuration of its own that
     * holds that device alone: neither the machine's nor the user's configuration can put another in
     * its place.
     */
    Map<String, String> alsaEnv(String description) throws IOException {
        File conf = new File(dir, "asound.conf");
        try (PrintWriter w = new PrintWriter(conf, StandardCharsets.UTF_8)) {
            w.println("pcm.!default {");
            w.println("  type pulse");
            w.println("  hint { show on description \"" + description + "\" }");
            w.println("}");
            w.println("ctl.!default { type pulse }");
        }
        Map<String, String> env = clientEnv();
        env.put("ALSA_CONFIG_PATH", conf.getPath());
        return env;
    }

    /** Waits up to ms for the server to answer pactl. */
    boolean ready(long ms) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        do {
            if (!process.isAlive()) {
                return false;
            }
            if (socket.exists() && pactl(5000, "info").contains("Default Sink: " + SINK)) {
                return true;
            }
            Thread.sleep(100);
        } while (System.nanoTime() < deadline);
        return false;
    }

    /** What pactl prints for args (both streams), waiting up to ms; empty when it did not end. */
    String pactl(long ms, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("pactl"));
        command.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
        pb.environment().putAll(clientEnv);
        File out = File.createTempFile("pactl", ".txt", dir);
        pb.redirectOutput(out);
        Process p = pb.start();
        p.getOutputStream().close();
        boolean ended = p.waitFor(ms, TimeUnit.MILLISECONDS);
        if (!ended) {
            p.destroyForcibly();
            p.waitFor(5, TimeUnit.SECONDS);
        }
        String text = new String(Files.readAllBytes(out.toPath()), StandardCharsets.UTF_8);
        out.delete();
        return ended ? text : "";
    }

    /** parec recording the sink's monitor into wav, until the process returned is destroyed. */
    Process record(File wav, int rate) throws IOException {
        ProcessBuilder pb = new ProcessBuilder("parec", "--device=" + MONITOR, "--format=s16le", "--channels=1",
                                               "--rate=" + rate, "--file-format=wav", wav.getPath());
        pb.environment().putAll(clientEnv);
        pb.redirectErrorStream(true);
        pb.redirectOutput(new File(dir, "parec.log"));
        Process p = pb.start();
        p.getOutputStream().close();
        return p;
    }

    /**
     * The latencies the server reports for the streams of one client, by its application name as the
     * client gave it ("ALSA plug-in [java]"): each sink input's and source output's "Latency" lines.
     */
    List<String> latencies(String application) throws Exception {
        List<String> out = new ArrayList<>();
        for (String kind : new String[] {"sink-inputs", "source-outputs"}) {
            // Blocks of "Sink Input #N" ("Source Output #N") and the lines below it.
            for (String block : pactl(5000, "list", kind).split("\n(?=\\S)")) {
                if (!block.contains("application.name = \"" + application)) {
                    continue;
                }
                List<String> lines = new ArrayList<>();
                for (String l : block.split("\n")) {
                    if (l.contains("Latency:")) {
                        lines.add(l.trim());
                    }
                }
                out.add(kind + ": " + String.join(", ", lines));
            }
        }
        return out;
    }

    /** The last lines of the server's log, for a failure's message. */
    String logTail() {
        try {
            List<String> lines = Files.readAllLines(log.toPath());
            return String.join(" | ", lines.subList(Math.max(0, lines.size() - 8), lines.size()));
        } catch (IOException e) {
            return "(no log)";
        }
    }

    @Override
    public void close() {
        process.destroy();
        Peers.awaitEnd(process, 10);
        File[] left = runtime.listFiles();
        if (left != null) {
            for (File f : left) {
                Peers.deleteTree(f);
            }
        }
        runtime.delete();
    }

}
