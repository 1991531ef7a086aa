package nl.brimel.kbr.phone.jni;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * A PulseAudio sound server of the test's own (see SoundServer): Debian's pulseaudio with one null sink,
 * its monitor the default source, started without the user's or the machine's configuration scripts.
 */
final class PulseServer extends SoundServer {
    static final String MONITOR = SINK + ".monitor";

    private final File socket;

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

    /** Starts the server in dir (made anew); ready() tells when it answers. */
    PulseServer(File dir) throws IOException {
        super(dir, "kbr-pulse", "pulseaudio.log");
        socket = new File(runtime, "native");
        File state = new File(dir, "state");
        state.mkdirs();
        File script = new File(dir, "server.pa");
        write(script, "load-module module-null-sink sink_name=" + SINK + " rate=48000"
                      + " sink_properties=device.description=Echo",
              "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket,
              "set-default-sink " + SINK,
              "set-default-source " + MONITOR);
        File clientConf = new File(dir, "client.conf");
        write(clientConf, "autospawn = no", "default-server = unix:" + socket,
              "cookie-file = " + new File(dir, "cookie"));
        // The clients: this server only, its sink and monitor, nothing spawned, no file in the user's home.
        clientEnv.put("PULSE_SERVER", "unix:" + socket);
        clientEnv.put("PULSE_SINK", SINK);
        clientEnv.put("PULSE_SOURCE", MONITOR);
        clientEnv.put("PULSE_CLIENTCONFIG", clientConf.getPath());
        clientEnv.put("PULSE_COOKIE", new File(dir, "cookie").getPath());
        clientEnv.put("XDG_CONFIG_HOME", new File(home, "config").getPath());

        Map<String, String> env = serverEnv();
        env.put("PULSE_RUNTIME_PATH", runtime.getPath());
        env.put("PULSE_STATE_PATH", state.getPath());
        env.put("PULSE_CLIENTCONFIG", clientConf.getPath());
        // As root too (a warning, not --system, which would use the machine's folders and bus).
        startServer(List.of(which("pulseaudio").getPath(), "-n", "-F", script.getPath(), "--daemonize=no",
                            "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "--realtime=no",
                            "--high-priority=no", "--system=false", "--log-target=stderr"),
                    env, log);
    }

    @Override
    protected String[] alsaPcm() { return new String[] {"type pulse"}; }

    @Override
    protected String alsaCtl() { return "type pulse"; }

    @Override
    protected boolean answers() throws Exception {
        return socket.exists() && run(5000, "pactl", "info").contains("Default Sink: " + SINK);
    }

    @Override
    Process record(File wav, int rate) throws IOException {
        return client(new File(dir, "parec.log"), "parec", "--device=" + MONITOR, "--format=s16le", "--channels=1",
                      "--rate=" + rate, "--file-format=wav", wav.getPath());
    }

    /** Each sink input's and source output's "Latency" lines of ALSA's pulse plugin ("ALSA plug-in [java]"). */
    @Override
    List<String> latencies() throws Exception {
        List<String> out = new ArrayList<>();
        for (String kind : new String[] {"sink-inputs", "source-outputs"}) {
            // Blocks of "Sink Input #N" ("Source Output #N") and the lines below it.
            for (String block : run(5000, "pactl", "list", kind).split("\n(?=\\S)")) {
                if (!block.contains("application.name = \"ALSA plug-in")) {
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
}
