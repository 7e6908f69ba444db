// A test reporter for the runner: one JSON line per finished test, with its
// place among the suites, so the runner can match results to what the file
// declares.
export default async function* events(source) {
  const trail = [];
  for await (const event of source) {
    const { type, data } = event;
    if (type === 'test:start') {
      trail.length = data.nesting;
      trail.push(data.name);
      continue;
    }
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    if (data.details && data.details.type === 'suite') continue;
    const name = [...trail.slice(0, data.nesting), data.name].join(' › ');
    const outcome = data.skip !== undefined || data.todo !== undefined ? 'skip' : type === 'test:pass' ? 'pass' : 'fail';
    yield JSON.stringify({ name, outcome, ms: Math.round((data.details && data.details.duration_ms) || 0) }) + '\n';
  }
}
