// Stands in for a screen that is not part of this build yet.
export function PendingScreen({ name }: { name: string }) {
  return (
    <div data-testid="pending-screen" style={{ padding: 24 }}>
      <h2>{name}</h2>
      <p style={{ color: "#a0a0b0" }}>The {name} screen is not built yet.</p>
    </div>
  );
}

export const VideoScreen = () => <PendingScreen name="Video" />;
