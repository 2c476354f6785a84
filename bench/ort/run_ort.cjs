// Times ONNX Runtime on the benchmark model: node run_ort.cjs MODEL_DIR THREADS
// MODEL_DIR holds model.onnx and inputs.json (token ids by length), both made
// by scripts/make_tiny_bert.py --full --onnx. Prints one JSON object: per
// length the median wall and CPU time in milliseconds (CPU time: all threads
// of the process) and the pooled output vector.
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

async function main() {
  const [dir, threadsArg, runsArg] = process.argv.slice(2);
  const threads = Number(threadsArg || 1);
  const runs = Number(runsArg || 30);
  const session = await ort.InferenceSession.create(path.join(dir, 'model.onnx'), {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const inputs = JSON.parse(fs.readFileSync(path.join(dir, 'inputs.json'), 'utf8'));
  const result = { threads, lengths: {} };
  for (const [length, ids] of Object.entries(inputs)) {
    const n = ids.length;
    const feeds = {
      input_ids: new ort.Tensor('int64', BigInt64Array.from(ids.map(BigInt)), [1, n]),
      position_ids: new ort.Tensor('int64', BigInt64Array.from(ids.map((_, i) => BigInt(i))), [1, n]),
      token_type_ids: new ort.Tensor('int64', new BigInt64Array(n), [1, n]),
    };
    let output;
    for (let i = 0; i < 5; i++) output = await session.run(feeds);
    const times = [];
    const cpu = [];
    for (let i = 0; i < runs; i++) {
      const start = process.hrtime.bigint();
      const cpuStart = process.cpuUsage();
      output = await session.run(feeds);
      const used = process.cpuUsage(cpuStart);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
      cpu.push((used.user + used.system) / 1e3);
    }
    const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];
    result.lengths[length] = { median_ms: median(times), cpu_median_ms: median(cpu), output: Array.from(output.pooled.data) };
  }
  process.stdout.write(JSON.stringify(result));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
