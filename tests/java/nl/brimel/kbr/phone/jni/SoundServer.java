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
 * A sound server of the test's own, as a desktop has one: one null sink (SINK) whose monitor is the
 * microphone, its sockets in a short runtime folder of its own, its state and configuration in dir,
 * started without the user's or the machine's configuration, without real time and without any D-Bus.
 * Its processes end with close (or, through setpriv's parent-death signal, with the JVM). Programs
 * reach it through the environment it gives them: ALSA's default device is then its plugin.
 */
abstract class SoundServer implements AutoCloseable {
    static final String SINK = "kbr_echo";
    private static final String[] ALSA_PLUGIN_DIRS = {"/usr/lib/x86_64-linux-gnu/alsa-lib",
                                                      "/usr/lib/aarch64-linux-gnu/alsa-lib", "/usr/lib64/alsa-lib",
                                                      "/usr/lib/alsa-lib"};

    protected final File dir;
    protected final File runtime;
    protected final File home;
    /** The log of the server's main process (logTail). */
    protected final File log;
    protected final Map<String, String> clientEnv = new HashMap<>();
    private final List<Process> processes = new ArrayList<>();

    static File which(String program) {
        for (String d : System.getenv().getOrDefault("PATH", "/usr/bin:/bin").split(":")) {
            File f = new File(d, program);
            if (f.canExecute()) {
                return f;
            }
        }
        return null;
    }

    /** ALSA's plugin libasound_module_NAME.so in ALSA's own folders or in one of more; null without it. */
    static File alsaPlugin(String name, String... more) {
        List<String> dirs = new ArrayList<>(List.of(ALSA_PLUGIN_DIRS));
        dirs.addAll(List.of(more));
        for (String d : dirs) {
            File f = new File(d, "libasound_module_" + name + ".so");
            if (f.isFile()) {
                return f;
            }
        }
        return null;
    }

    /** dir made anew; the runtime folder (prefix) a short one of its own: a socket's path has room for 107 bytes. */
    protected SoundServer(File dir, String prefix, String logName) throws IOException {
        this.dir = dir;
        dir.mkdirs();
        runtime = Files.createTempDirectory(prefix).toFile();
        home = new File(dir, "home");
        new File(home, "config").mkdirs();
        log = new File(dir, logName);
    }

    static void write(File file, String... lines) throws IOException {
        file.getParentFile().mkdirs();
        try (PrintWriter w = new PrintWriter(file, StandardCharsets.UTF_8)) {
            for (String l : lines) {
                w.println(l);
            }
        }
    }

    /**
     * The environment of the server's processes: nothing of the test's own but PATH; home, configuration,
     * state and data in dir; no bus, neither the user's session nor the machine's system bus (rtkit).
     */
    protected Map<String, String> serverEnv() {
        Map<String, String> env = new HashMap<>();
        env.put("PATH", System.getenv().getOrDefault("PATH", "/usr/bin:/bin"));
        env.put("LANG", "C");
        env.put("HOME", home.getPath());
        env.put("XDG_CONFIG_HOME", new File(home, "config").getPath());
        env.put("XDG_STATE_HOME", new File(home, "state").getPath());
        env.put("XDG_DATA_HOME", new File(home, "data").getPath());
        env.put("XDG_RUNTIME_DIR", runtime.getPath());
        env.put("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + new File(runtime, "no-bus"));
        env.put("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + new File(runtime, "no-bus"));
        return env;
    }

    /** Starts one of the server's processes in env, its output into out; it ends with the JVM. */
    protected Process startServer(List<String> command, Map<String, String> env, File out) throws IOException {
        List<String> full = new ArrayList<>();
        File setpriv = which("setpriv");
        if (setpriv != null) {
            full.addAll(List.of(setpriv.getPath(), "--pdeathsig", "TERM"));
        }
        full.addAll(command);
        ProcessBuilder pb = new ProcessBuilder(full);
        pb.environment().clear();
        pb.environment().putAll(env);
        pb.redirectErrorStream(true);
        pb.redirectOutput(out);
        pb.redirectInput(ProcessBuilder.Redirect.PIPE);
        Process p = pb.start();
        processes.add(p);
        return p;
    }

    /** Whether every process of the server still runs. */
    protected boolean alive() {
        return processes.stream().allMatch(Process::isAlive);
    }

    /** A client program of the server (args[0] on PATH), its output (both streams) into out. */
    protected Process client(File out, String... args) throws IOException {
        ProcessBuilder pb = new ProcessBuilder(args).redirectErrorStream(true).redirectOutput(out);
        pb.environment().putAll(clientEnv);
        Process p = pb.start();
        p.getOutputStream().close();
        return p;
    }

    /** What a client program prints (both streams), waiting up to ms; empty when it did not end. */
    protected String run(long ms, String... args) throws Exception {
        File out = File.createTempFile("client", ".txt", dir);
        Process p = client(out, args);
        boolean ended = p.waitFor(ms, TimeUnit.MILLISECONDS);
        if (!ended) {
            p.destroyForcibly();
            p.waitFor(5, TimeUnit.SECONDS);
        }
        String text = new String(Files.readAllBytes(out.toPath()), StandardCharsets.UTF_8);
        out.delete();
        return ended ? text : "";
    }

    /** The environment of a client of this server (its tools, a program on its ALSA plugin). */
    Map<String, String> clientEnv() { return new HashMap<>(clientEnv); }

    /** The lines of ALSA's default PCM device (its type and options) and of its default control device. */
    protected abstract String[] alsaPcm();

    protected abstract String alsaCtl();

    /** Lines before the devices (where the plugins are, when ALSA's folder does not hold them). */
    protected String[] alsaTypes() { return new String[0]; }

    /**
     * The environment of a program whose ALSA default device is this server's plugin (playback to the
     * sink, capture from its monitor), named description, with an ALSA configuration of its own that
     * holds that device alone: neither the machine's nor the user's configuration can put another in
     * its place.
     */
    Map<String, String> alsaEnv(String description) throws IOException {
        List<String> lines = new ArrayList<>(List.of(alsaTypes()));
        lines.add("pcm.!default {");
        for (String l : alsaPcm()) {
            lines.add("  " + l);
        }
        lines.add("  hint { show on description \"" + description + "\" }");
        lines.add("}");
        lines.add("ctl.!default { " + alsaCtl() + " }");
        File conf = new File(dir, "asound.conf");
        write(conf, lines.toArray(new String[0]));
        Map<String, String> env = clientEnv();
        env.put("ALSA_CONFIG_PATH", conf.getPath());
        return env;
    }

    /** Waits up to ms for the server to answer its tools with SINK as the default sink. */
    boolean ready(long ms) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        do {
            if (!alive()) {
                return false;
            }
            if (answers()) {
                return true;
            }
            Thread.sleep(100);
        } while (System.nanoTime() < deadline);
        return false;
    }

    /** Whether the server answers its tools with SINK as the default sink (looked at again until it does). */
    protected abstract boolean answers() throws Exception;

    /**
     * A recording of the sink's monitor into wav (16 bits), its first channel at the level a program on
     * the ALSA plugin hears, until the process returned is destroyed.
     */
    abstract Process record(File wav, int rate) throws IOException;

    /** The latencies the server reports for the streams of programs on its ALSA plugin, a line each. */
    abstract List<String> latencies() throws Exception;

    /** The last lines of the server's log, for a failure's message. */
    String logTail() { return tail(log); }

    protected static String tail(File f) {
        try {
            List<String> lines = Files.readAllLines(f.toPath());
            return String.join(" | ", lines.subList(Math.max(0, lines.size() - 8), lines.size()));
        } catch (IOException e) {
            return "(no log)";
        }
    }

    /** Ends the server's processes, the last started first, and removes the runtime folder. */
    @Override
    public void close() {
        for (int i = processes.size() - 1; i >= 0; i--) {
            processes.get(i).destroy();
            Peers.awaitEnd(processes.get(i), 10);
        }
        Peers.deleteTree(runtime);
    }
}
