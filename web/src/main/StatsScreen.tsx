export function StatsScreen() {
  return (
    <div style={{ padding: 24 }}>
      <h2>Stats</h2>
      <p style={{ color: "#a0a0b0" }}>Review history, retention rate, and streak heatmap — coming in Phase 5.</p>
    </div>
  );
}
