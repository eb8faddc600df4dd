// What a game pays per call of the plug-in's exported functions through P/Invoke on Mono, beside
// an empty P/Invoke call into a tiny native library (libPInvokeBenchPeer.so) in the same run.
//
// Cases, each a batch of N calls timed with Stopwatch:
//   empty                        bench_empty(): the bare managed-to-native transition
//   peer HasKey / StringForKey / SetString
//                                native functions with the same signature and marshalling as the
//                                exported function and no work behind them (StringForKey's peer
//                                returns a malloc'd copy of a text as long as the stored value,
//                                which the marshaller turns into a managed string and frees)
//   _iCloudHasKey                a key the store holds
//   _iCloudStringForKey          a key holding a 12-character text beyond ASCII, and one holding
//                                4 KiB; the marshaller copies and frees the returned string
//   _iCloudSetString             the same key, alternating between two texts so that every call
//                                changes the value (12 characters, and 4 KiB)
//   peer SetString 4 KiB byte[]  the SetString peer with its texts encoded by the script into
//                                NUL-terminated UTF-8 byte arrays: the runtime's UTF-8 string
//                                marshalling beside the script's own encoding
// The calls go through the declarations of iCloud.cs (iCloudBinding), as a game's scripts make
// them, on the main thread, with the real Linux platform in the folders the runner sets up; the
// host's frame (ScriptHost.RunFrame) runs between batches, outside the timing.
//
// N is chosen per case before the first repetition so that a batch takes about 50 ms. Each
// repetition runs every case once, in a shuffled order, each batch right after an empty-call
// batch and right before a batch of its peer. Printed per case, as median [lowest..highest] over
// the repetitions: the time per call, and its ratios to the empty call and to the peer, each
// ratio taken between adjacent batches.
//
//   mono PInvokeBench.exe [--benchmark_repetitions=N] [--benchmark_filter=REGEX] [--benchmark_…]
// The Google Benchmark option names are those scripts/bench passes to every benchmark; other
// --benchmark_ options are accepted and ignored. A filter that matches no case runs nothing.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;

static class PInvokeBench
{
    const string Peer = "PInvokeBenchPeer";

    [DllImport(Peer)]
    static extern void bench_empty();

    [DllImport(Peer)]
    [return: MarshalAs(UnmanagedType.I4)]
    static extern bool bench_has_key([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Peer)]
    static extern void bench_set_result([MarshalAs(UnmanagedType.LPUTF8Str)] string text);

    [DllImport(Peer)]
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    static extern string bench_string_for_key([MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    [DllImport(Peer)]
    static extern void bench_set_string([MarshalAs(UnmanagedType.LPUTF8Str)] string value,
                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string key);

    // The same native function, its texts passed as arrays of UTF-8 bytes with a final NUL that
    // the script encodes itself: what the runtime's own UTF-8 marshalling costs beside it.
    [DllImport(Peer, EntryPoint = "bench_set_string")]
    static extern void bench_set_string_bytes(byte[] value, byte[] key);

    static byte[] Utf8z(string text)
    {
        byte[] bytes = new byte[Encoding.UTF8.GetByteCount(text) + 1];
        Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
        return bytes;
    }

    const string ShortKey = "player";
    const string ShortValue = "Zoë Ångström";
    const string ShortValue2 = "Zoë Ångström!";
    const string LongKey = "journal";
    static readonly string LongValue = Text(4096, 'a');
    static readonly string LongValue2 = Text(4096, 'b');

    // A text of `bytes` UTF-8 bytes, with characters beyond ASCII in it.
    static string Text(int bytes, char filler)
    {
        StringBuilder b = new StringBuilder();
        while (Encoding.UTF8.GetByteCount(b.ToString()) + 2 <= bytes) b.Append(b.Length % 64 == 0 ? 'é' : filler);
        while (Encoding.UTF8.GetByteCount(b.ToString()) < bytes) b.Append(filler);
        return b.ToString();
    }

    // Every case returns the sum of its results, so nothing the calls return is dead.
    sealed class Case
    {
        public readonly string Name;
        public readonly string PeerName;   // null: no peer
        public readonly Func<int, long> Run;
        public readonly string Result;     // the text bench_string_for_key returns, for its cases
        public int Calls;
        public readonly List<double> NsPerCall = new List<double>();
        public readonly List<double> ToEmpty = new List<double>();
        public readonly List<double> ToPeer = new List<double>();

        public Case(string name, string peerName, Func<int, long> run, string result = null)
        {
            Name = name;
            PeerName = peerName;
            Run = run;
            Result = result;
        }
    }

    static long sink;

    static long Empty(int n)
    {
        for (int i = 0; i < n; ++i) bench_empty();
        return n;
    }

    static long PeerHasKey(int n)
    {
        long found = 0;
        for (int i = 0; i < n; ++i) if (bench_has_key(ShortKey)) ++found;
        return found;
    }

    static long PeerStringForKey(int n)
    {
        long length = 0;
        for (int i = 0; i < n; ++i) length += bench_string_for_key(ShortKey).Length;
        return length;
    }

    static long PeerSetString(int n)
    {
        for (int i = 0; i < n; ++i) bench_set_string((i & 1) == 0 ? ShortValue : ShortValue2, ShortKey);
        return n;
    }

    static long HasKey(int n)
    {
        long found = 0;
        for (int i = 0; i < n; ++i) if (iCloudBinding._iCloudHasKey(ShortKey)) ++found;
        return found;
    }

    static long StringForKey(int n, string key)
    {
        long length = 0;
        for (int i = 0; i < n; ++i) length += iCloudBinding._iCloudStringForKey(key).Length;
        return length;
    }

    static long SetString(int n, string key, string a, string b)
    {
        for (int i = 0; i < n; ++i) iCloudBinding._iCloudSetString((i & 1) == 0 ? a : b, key);
        return n;
    }

    static double TimeBatch(Case c, int calls)
    {
        ScriptHost.RunFrame();
        Stopwatch watch = Stopwatch.StartNew();
        sink += c.Run(calls);
        watch.Stop();
        return watch.Elapsed.TotalSeconds;
    }

    static double NsPerCall(Case c)
    {
        if (c.Result != null) bench_set_result(c.Result);
        return TimeBatch(c, c.Calls) * 1e9 / c.Calls;
    }

    static string Ratio(double ratio)
    {
        return ratio.ToString(ratio < 10 ? "0.00" : "0.0", CultureInfo.InvariantCulture);
    }

    // "median [lowest..highest]"; empty for no values.
    static string Spread(List<double> values, Func<double, string> format)
    {
        if (values.Count == 0) return "";
        List<double> sorted = new List<double>(values);
        sorted.Sort();
        return format(Median(sorted)) + " [" + format(sorted[0]) + ".." + format(sorted[sorted.Count - 1]) + "]";
    }

    static double Median(List<double> values)
    {
        List<double> sorted = new List<double>(values);
        sorted.Sort();
        int n = sorted.Count;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    static string Figure(double ns)
    {
        return ns.ToString(ns < 100 ? "0.0" : "0", CultureInfo.InvariantCulture);
    }

    static int Main(string[] args)
    {
        int repetitions = 7;
        Regex filter = null;
        foreach (string arg in args)
        {
            if (arg.StartsWith("--benchmark_repetitions=", StringComparison.Ordinal))
            {
                if (!int.TryParse(arg.Substring(arg.IndexOf('=') + 1), NumberStyles.None, CultureInfo.InvariantCulture, out repetitions) ||
                    repetitions < 1)
                {
                    Console.Error.WriteLine("PInvokeBench: --benchmark_repetitions needs a whole number of at least 1");
                    return 2;
                }
            }
            else if (arg.StartsWith("--benchmark_filter=", StringComparison.Ordinal))
            {
                try { filter = new Regex(arg.Substring(arg.IndexOf('=') + 1)); }
                catch (ArgumentException e)
                {
                    Console.Error.WriteLine("PInvokeBench: bad --benchmark_filter: {0}", e.Message);
                    return 2;
                }
            }
            else if (!arg.StartsWith("--benchmark_", StringComparison.Ordinal))
            {
                Console.Error.WriteLine("usage: PInvokeBench.exe [--benchmark_repetitions=N] [--benchmark_filter=REGEX]");
                return 2;
            }
        }

        List<Case> cases = new List<Case>
        {
            new Case("empty", null, Empty),
            new Case("peer HasKey", null, PeerHasKey),
            new Case("peer StringForKey", null, PeerStringForKey, ShortValue),
            new Case("peer SetString", null, PeerSetString),
            new Case("_iCloudHasKey", "peer HasKey", HasKey),
            new Case("_iCloudStringForKey 12 chars", "peer StringForKey", n => StringForKey(n, ShortKey)),
            new Case("_iCloudStringForKey 4 KiB", "peer StringForKey 4 KiB", n => StringForKey(n, LongKey)),
            new Case("_iCloudSetString 12 chars", "peer SetString", n => SetString(n, ShortKey, ShortValue, ShortValue2)),
            new Case("_iCloudSetString 4 KiB", "peer SetString 4 KiB", n => SetString(n, LongKey, LongValue, LongValue2)),
            new Case("peer StringForKey 4 KiB", null, n =>
            {
                long length = 0;
                for (int i = 0; i < n; ++i) length += bench_string_for_key(LongKey).Length;
                return length;
            }, LongValue),
            new Case("peer SetString 4 KiB", null, n =>
            {
                for (int i = 0; i < n; ++i) bench_set_string((i & 1) == 0 ? LongValue : LongValue2, LongKey);
                return n;
            }),
            new Case("peer SetString 4 KiB byte[]", null, n =>
            {
                for (int i = 0; i < n; ++i) bench_set_string_bytes(Utf8z((i & 1) == 0 ? LongValue : LongValue2), Utf8z(LongKey));
                return n;
            }),
        };
        // The empty call is every figure's reference: it runs whenever anything does.
        if (filter != null) cases.RemoveAll(c => c.Name != "empty" && !filter.IsMatch(c.Name));
        if (cases.Count == 1 && filter != null && !filter.IsMatch("empty")) return 0;

        Console.OutputEncoding = new UTF8Encoding(false);
        ScriptHost.AddObject(iCloudManager.ObjectName, new iCloudManager());
        ScriptHost.Start();
        iCloudBinding._iCloudSetString(ShortValue, ShortKey);
        iCloudBinding._iCloudSetString(LongValue, LongKey);
        if (iCloudBinding._iCloudStringForKey(ShortKey) != ShortValue || iCloudBinding._iCloudStringForKey(LongKey) != LongValue)
        {
            Console.Error.WriteLine("PInvokeBench: the store does not give back the values set; nothing measured");
            return 1;
        }

        // Calibration: the JIT compiles each loop and its marshalling stubs on the first batch;
        // then N doubles until a batch takes 10 ms, and is scaled to about 50 ms.
        foreach (Case c in cases)
        {
            if (c.Result != null) bench_set_result(c.Result);
            int calls = 1000;
            double seconds = TimeBatch(c, calls);
            while (seconds < 0.01 && calls < (1 << 28))
            {
                calls *= 2;
                seconds = TimeBatch(c, calls);
            }
            c.Calls = (int)Math.Max(1000, Math.Min(int.MaxValue / 2, calls * (0.05 / Math.Max(seconds, 1e-9))));
        }

        // Each repetition times every case beside an empty-call batch run just before it, and
        // beside its peer's batch run just after, so that each ratio compares batches that ran
        // under the same conditions of the machine; the ratios' medians are printed.
        Case empty = cases[0];
        Random shuffle = new Random(20240601);
        for (int r = 0; r < repetitions; ++r)
        {
            List<Case> order = new List<Case>(cases);
            order.Remove(empty);
            if (order.Count == 0) empty.NsPerCall.Add(NsPerCall(empty));
            for (int i = order.Count - 1; i > 0; --i)
            {
                int j = shuffle.Next(i + 1);
                Case t = order[i];
                order[i] = order[j];
                order[j] = t;
            }
            foreach (Case c in order)
            {
                double emptyNs = NsPerCall(empty);
                empty.NsPerCall.Add(emptyNs);
                double ns = NsPerCall(c);
                c.NsPerCall.Add(ns);
                c.ToEmpty.Add(ns / emptyNs);
                Case peer = c.PeerName == null ? null : cases.Find(p => p.Name == c.PeerName);
                if (peer != null) c.ToPeer.Add(ns / NsPerCall(peer));
            }
        }
        ScriptHost.Stop();

        string load = "unknown";
        if (File.Exists("/proc/loadavg"))
        {
            string[] fields = File.ReadAllText("/proc/loadavg").Split(' ');
            if (fields.Length >= 3) load = string.Join(" ", fields, 0, 3);
        }
        Console.WriteLine("P/Invoke on Mono {0}, {1} cores, load average {2}; {3} repetitions; median [lowest..highest]",
                          Environment.Version, Environment.ProcessorCount, load, repetitions);
        Console.WriteLine("{0,-30} {1,22} {2,12} {3,20} {4,18}", "call", "ns per call", "calls/batch", "x empty", "x peer");
        foreach (Case c in cases)
        {
            Console.WriteLine("{0,-30} {1,22} {2,12} {3,20} {4,18}", c.Name, Spread(c.NsPerCall, Figure), c.Calls,
                              c == empty ? "" : Spread(c.ToEmpty, Ratio), Spread(c.ToPeer, Ratio));
        }
        GC.KeepAlive(sink);
        return 0;
    }
}
